// tonegen_bench - what the signal sources cost per 20 ms frame, beside
// spandsp's own generators used directly and beside the per-sample loops
// that the sources were before they used spandsp.
//
// Measured, one 20 ms frame (160 samples) per iteration:
//   Tone/Ours           ToneGenerator: Brazil's busy tone (425 Hz, 250 ms
//                       on, 250 ms off) at -13 dBFS (spandsp's super_tone_tx
//                       inside)
//   Tone/SpandspSuper   super_tone_tx called directly, same cadence and level
//   Tone/SpandspToneGen spandsp's tone_gen (its levels are whole dBm0, at
//                       most four cadence sections: not enough for us)
//   Tone/SineLoop       the loop ToneGenerator was: std::sin per sample and
//                       frequency, the cadence stepped sample by sample
//   Dual/...            the same for the US busy tone, 480 + 620 Hz
//   White/Ours          NoiseGenerator, white, -20 dBFS (spandsp's noise())
//   White/BoxMuller     the Gaussian source it was: xorshift and Box-Muller
//   Pink/Ours           NoiseGenerator, pink (our own; see tonegen.h)
// The "ports_per_core" counter is 20 ms divided by the time per frame.
//
//   control_tonegen_bench [google benchmark options]
// Pin it to a core for stable figures: taskset -c 3 control_tonegen_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <cmath>
#include <numbers>

// super_tone_tx builds its cadence as a tree of steps, linked through the
// steps' fields (spandsp's private header).
extern "C" {
#include <spandsp.h>
#include <spandsp/private/tone_generate.h>
#include <spandsp/private/super_tone_tx.h>
}

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

constexpr double kToneDbfs = -13.0;
constexpr double kDbm0MinusDbfs = 3.14;  // spandsp's dBm0 against our dBFS
constexpr double kNoiseDbfs = -20.0;

void Count(benchmark::State& state) {
  state.counters["ports_per_core"] = benchmark::Counter(
      double(kFrameMs) / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void OurTone(benchmark::State& state, std::vector<double> freqs, std::vector<int> cadence) {
  ToneGenerator g(std::move(freqs), std::move(cadence), kToneDbfs);
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    g.Generate(frame);
    benchmark::DoNotOptimize(frame);
  }
  Count(state);
}

void SuperTone(benchmark::State& state, float f1, float f2, int onMs, int offMs) {
  const float perTone = float(kToneDbfs + kDbm0MinusDbfs - (f2 > 0 ? 3.0103 : 0.0));
  super_tone_tx_step_t* on = super_tone_tx_make_step(nullptr, f1, perTone, f2, perTone, onMs, 1);
  on->next = super_tone_tx_make_step(nullptr, 0, 0, 0, 0, offMs, 1);
  super_tone_tx_step_t* tree = super_tone_tx_make_step(nullptr, 0, 0, 0, 0, 0, 0);
  tree->nest = on;
  super_tone_tx_state_t* s = super_tone_tx_init(nullptr, tree);
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    super_tone_tx(s, frame, kFrameSamples);
    benchmark::DoNotOptimize(frame);
  }
  super_tone_tx_free(s);
  super_tone_tx_free_tone(tree);
  Count(state);
}

void ToneGen(benchmark::State& state, int f1, int f2, int onMs, int offMs) {
  const int perTone = int(kToneDbfs + kDbm0MinusDbfs - (f2 > 0 ? 3.0103 : 0.0) - 0.5);
  tone_gen_descriptor_t* d = tone_gen_descriptor_init(nullptr, f1, perTone, f2, perTone, onMs, offMs, 0, 0, 1);
  tone_gen_state_t* s = tone_gen_init(nullptr, d);
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    tone_gen(s, frame, kFrameSamples);
    benchmark::DoNotOptimize(frame);
  }
  tone_gen_free(s);
  tone_gen_descriptor_free(d);
  Count(state);
}

// The per-sample loop of the tone generator before spandsp: one phase
// accumulator per frequency, std::sin per sample, the cadence counted
// sample by sample, the phase running on during the off elements.
void SineLoop(benchmark::State& state, std::vector<double> freqs, std::vector<int> cadenceMs) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  std::vector<double> phases(freqs.size(), 0.0);
  std::vector<int64_t> cadence;
  for (int ms : cadenceMs) cadence.push_back(int64_t{ms} * kSampleRateHz / 1000);
  const double amplitude = 32767.0 * std::pow(10.0, (kToneDbfs - 10.0 * std::log10(double(freqs.size()))) / 20.0);
  size_t element = 0;
  int64_t inElement = 0;
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    for (int16_t& sample : frame) {
      while (inElement >= cadence[element]) {
        inElement = 0;
        element = (element + 1) % cadence.size();
      }
      const bool on = element % 2 == 0;
      ++inElement;
      double v = 0;
      for (size_t i = 0; i < freqs.size(); ++i) {
        if (on) v += std::sin(phases[i]);
        phases[i] += kTwoPi * freqs[i] / kSampleRateHz;
        if (phases[i] >= kTwoPi) phases[i] -= kTwoPi;
      }
      sample = int16_t(std::lround(v * amplitude));
    }
    benchmark::DoNotOptimize(frame);
  }
  Count(state);
}

// The Gaussian source of the white noise before spandsp.
void BoxMuller(benchmark::State& state) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  uint32_t x = 0x12345678u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const double rms = 32767.0 / std::sqrt(2.0) * std::pow(10.0, kNoiseDbfs / 20.0);
  bool haveSpare = false;
  double spare = 0;
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    for (int16_t& sample : frame) {
      double w;
      if (haveSpare) {
        haveSpare = false;
        w = spare;
      } else {
        double u1 = (next() + 1.0) / 4294967297.0, u2 = next() / 4294967296.0;
        double r = std::sqrt(-2.0 * std::log(u1));
        spare = r * std::sin(kTwoPi * u2);
        haveSpare = true;
        w = r * std::cos(kTwoPi * u2);
      }
      sample = int16_t(std::lround(std::clamp(w * rms, -32768.0, 32767.0)));
    }
    benchmark::DoNotOptimize(frame);
  }
  Count(state);
}

void OurNoise(benchmark::State& state, NoiseGenerator::Color color) {
  NoiseGenerator g(color, kNoiseDbfs, 1);
  int16_t frame[kFrameSamples];
  for (auto _ : state) {
    g.Generate(frame);
    benchmark::DoNotOptimize(frame);
  }
  Count(state);
}


BENCHMARK_CAPTURE(OurTone, Tone/Ours, std::vector<double>{425}, std::vector<int>{250, 250});
BENCHMARK_CAPTURE(SuperTone, Tone/SpandspSuper, 425.0f, 0.0f, 250, 250);
BENCHMARK_CAPTURE(ToneGen, Tone/SpandspToneGen, 425, 0, 250, 250);
BENCHMARK_CAPTURE(SineLoop, Tone/SineLoop, std::vector<double>{425}, std::vector<int>{250, 250});
BENCHMARK_CAPTURE(OurTone, Dual/Ours, std::vector<double>{480, 620}, std::vector<int>{500, 500});
BENCHMARK_CAPTURE(SuperTone, Dual/SpandspSuper, 480.0f, 620.0f, 500, 500);
BENCHMARK_CAPTURE(ToneGen, Dual/SpandspToneGen, 480, 620, 500, 500);
BENCHMARK_CAPTURE(SineLoop, Dual/SineLoop, std::vector<double>{480, 620}, std::vector<int>{500, 500});
BENCHMARK_CAPTURE(OurNoise, White/Ours, NoiseGenerator::Color::White);
BENCHMARK(BoxMuller)->Name("White/BoxMuller");
BENCHMARK_CAPTURE(OurNoise, Pink/Ours, NoiseGenerator::Color::Pink);

}  // namespace
}  // namespace norvakctl

BENCHMARK_MAIN();
