// listening_bench - what listening to one port costs, as ports per core.
//
// Each iteration processes one 20 ms frame of a port's received audio, so the
// "ports_per_core" counter (20 ms of audio per iteration, divided by the time
// taken) is the number of ports one core keeps in real time. Measured:
//   Listening        level meter + silence detector + call-progress detector
//                    (Brazil: dial, ringback and busy tone) per frame, the
//                    work the board does for a port under supervision: one
//                    pass over the frame for the level and the tone plan's
//                    four filters, the mean square handed to the silence
//                    detector;
//   BestLoop         the baseline: the best bare loop over the same frame,
//                    the plan's four filters and the frame's exact sum of
//                    squares in one pass, nothing else (see below);
//   Bank             the detector's own pass alone (GoertzelBank::Correlate
//                    over the same four filters): Listening minus Bank is
//                    the detectors' bookkeeping;
//   RecurrenceLoop   for comparison: the four filters by the Goertzel
//                    recurrence in spandsp's arithmetic, in one pass.
// The audio is the same for all: 30 s of speech-like signal, then busy tone,
// then line noise, from fixed seeds. At the end the ratio of Listening to
// BestLoop per frame, measured in this run, is printed (the goal is at most
// 1.25); with repetitions, of the medians.
//
//   control_listening_bench [google benchmark options]
// Pin it to a free core and let the benchmarks take turns, for figures that
// a loaded machine moves less (options: --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1):
//   taskset -c 11 control_listening_bench OPTIONS
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/goertzelbank.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/silencedetector.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> a;
    auto append = [&](SignalSource& s, int seconds) {
      std::vector<int16_t> part = s.Take(size_t(seconds) * kSampleRateHz);
      a.insert(a.end(), part.begin(), part.end());
    };
    SpeechLikeGenerator speech(kDefaultSpeechLevelDbfs, 1);
    ToneGenerator busy(*BuiltInCallProgressConfig().Find("BR")->Find(Tone::Busy));
    NoiseGenerator noise(NoiseGenerator::Color::Pink, -55, 2);
    append(speech, 30);
    append(busy, 10);
    append(noise, 20);
    return a;
  }();
  return audio;
}

void SetCounters(benchmark::State& state) {
  state.counters["ports_per_core"] = benchmark::Counter(
      double(state.iterations()) * kFrameMs / 1000.0, benchmark::Counter::kIsRate);
  state.counters["ns_per_frame"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Listening(benchmark::State& state) {
  const std::vector<int16_t>& audio = Audio();
  const size_t frames = audio.size() / kFrameSamples;
  SilenceDetector silence;
  silence.Arm(3000, 100);
  CallProgressDetector progress(BuiltInCallProgressConfig(), "BR");
  size_t f = 0;
  int events = 0;
  for (auto _ : state) {
    std::span<const int16_t> frame(audio.data() + f * kFrameSamples, kFrameSamples);
    events += progress.ProcessFrame(frame) != Tone::None;
    events += silence.ProcessMeanSquare(progress.LastMeanSquare()) != SilenceDetector::Change::None;
    if (++f == frames) f = 0;
  }
  benchmark::DoNotOptimize(events);
  SetCounters(state);
}
BENCHMARK(BM_Listening);

// The tone plan's probes as the detector places them (Brazil: 425 Hz +/- 25,
// four filters): spandsp's coefficients.
constexpr double kPlanHz[4] = {400.0, 425.0 - 25.0 / 3.0, 425.0 + 25.0 / 3.0, 450.0};

float PlanFac(int k) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(kPlanHz[k]), kFrameSamples);
  return desc.fac;
}

typedef float Lanes __attribute__((vector_size(16)));

// The lanes of four vectors added: lane f of the result is (v_f[0] + v_f[1])
// + (v_f[2] + v_f[3]), by a transpose and three vector additions.
inline Lanes SumLanes(Lanes v0, Lanes v1, Lanes v2, Lanes v3) {
  const __m128 a = _mm_unpacklo_ps(v0, v1), b = _mm_unpacklo_ps(v2, v3);
  const __m128 c = _mm_unpackhi_ps(v0, v1), d = _mm_unpackhi_ps(v2, v3);
  const Lanes lane0 = _mm_movelh_ps(a, b), lane1 = _mm_movehl_ps(b, a);
  const Lanes lane2 = _mm_movelh_ps(c, d), lane3 = _mm_movehl_ps(d, c);
  return (lane0 + lane1) + (lane2 + lane3);
}

// The baseline, the best bare loop: one pass over the frame, the four
// filters' energies and the frame's exact sum of squares, nothing else. The
// filters' energies are the frame's Fourier transform at their frequencies
// (w = acos(fac / 2), the frequency each coefficient stands for), which is
// what the Goertzel recurrence computes, without its sample-to-sample
// dependence. Per eight samples: one multiply-add of 16-bit pairs for the
// squares (widened to 64 bits, exact), the samples converted to float four
// at a time and multiplied into the cos and sin accumulators of the four
// filters, eight independent chains that the processor overlaps. Float, as
// the detector: a 16-bit fixed-point correlation would overflow its 32-bit
// sums on loud frames or drop sample bits. The tables are laid out in the
// order the loop reads them, everything is unrolled by hand, the frame length
// and plan are compile-time constants, the lanes of the accumulators added
// by a transpose and the four energies formed in one vector; built with the
// project's flags (the baseline x86-64 instruction set). Of the variants
// tried (table indexed or walked, two squares accumulators or one, eight or
// sixteen samples a turn, the energies formed lane by lane, about 6 ns
// slower, or in one vector) the fastest.
void BM_BestLoop(benchmark::State& state) {
  const std::vector<int16_t>& audio = Audio();
  const size_t frames = audio.size() / kFrameSamples;
  static Lanes table[kFrameSamples / 4][8];
  for (int k = 0; k < 4; ++k) {
    const double w = std::acos(double(PlanFac(k)) / 2.0);
    for (int n = 0; n < kFrameSamples; ++n) {
      table[n / 4][2 * k][n % 4] = static_cast<float>(std::cos(w * n));
      table[n / 4][2 * k + 1][n % 4] = static_cast<float>(std::sin(w * n));
    }
  }
  size_t f = 0;
  for (auto _ : state) {
    const int16_t* frame = audio.data() + f * kFrameSamples;
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    __m128i squares = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    const Lanes* t = table[0];
    for (int i = 0; i < kFrameSamples; i += 8, t += 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
      const __m128i sq = _mm_madd_epi16(s, s);
      squares = _mm_add_epi64(squares, _mm_add_epi64(_mm_unpacklo_epi32(sq, zero), _mm_unpackhi_epi32(sq, zero)));
      const Lanes x0 = reinterpret_cast<Lanes>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16)));
      const Lanes x1 = reinterpret_cast<Lanes>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16)));
      a0 += x0 * t[0]; a1 += x0 * t[1]; a2 += x0 * t[2]; a3 += x0 * t[3];
      a4 += x0 * t[4]; a5 += x0 * t[5]; a6 += x0 * t[6]; a7 += x0 * t[7];
      a0 += x1 * t[8]; a1 += x1 * t[9]; a2 += x1 * t[10]; a3 += x1 * t[11];
      a4 += x1 * t[12]; a5 += x1 * t[13]; a6 += x1 * t[14]; a7 += x1 * t[15];
    }
    const int64_t energy = _mm_cvtsi128_si64(squares) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(squares, squares));
    const Lanes cs = SumLanes(a0, a2, a4, a6), ss = SumLanes(a1, a3, a5, a7);
    const Lanes e = cs * cs + ss * ss;
    const Lanes tones = e + e;
    benchmark::DoNotOptimize(tones);
    benchmark::DoNotOptimize(energy);
    if (++f == frames) f = 0;
  }
  SetCounters(state);
}
BENCHMARK(BM_BestLoop);

// The detector's pass alone: the same four filters through the bank.
void BM_Bank(benchmark::State& state) {
  const std::vector<int16_t>& audio = Audio();
  const size_t frames = audio.size() / kFrameSamples;
  GoertzelBank bank;
  for (double hz : kPlanHz) bank.Add(hz, kFrameSamples);
  float tones[4];
  size_t f = 0;
  for (auto _ : state) {
    const std::span<const int16_t> frame(audio.data() + f * kFrameSamples, kFrameSamples);
    benchmark::DoNotOptimize(bank.Correlate(frame, tones));
    benchmark::DoNotOptimize(tones);
    if (++f == frames) f = 0;
  }
  SetCounters(state);
}
BENCHMARK(BM_Bank);

// For comparison, not the baseline: the same four filters and energy in one
// pass by the Goertzel recurrence in spandsp's arithmetic (its results bit
// for bit), the four filters in one vector. Each sample waits for the
// previous one's multiply and two additions.
void BM_RecurrenceLoop(benchmark::State& state) {
  const std::vector<int16_t>& audio = Audio();
  const size_t frames = audio.size() / kFrameSamples;
  Lanes fac;
  for (int k = 0; k < 4; ++k) fac[k] = PlanFac(k);
  size_t f = 0;
  for (auto _ : state) {
    const int16_t* frame = audio.data() + f * kFrameSamples;
    Lanes v2 = {}, v3 = {};
    int64_t energy = 0;
    for (int i = 0; i < kFrameSamples; ++i) {
      energy += int32_t{frame[i]} * frame[i];
      const float x = frame[i];
      const Lanes v1 = v2;
      v2 = v3;
      v3 = fac * v2 + Lanes{x, x, x, x} - v1;
    }
    const Lanes w3 = fac * v3 - v2;
    Lanes tones = w3 * w3 + v3 * v3 - fac * v3 * w3;
    tones += tones;
    benchmark::DoNotOptimize(tones);
    benchmark::DoNotOptimize(energy);
    if (++f == frames) f = 0;
  }
  SetCounters(state);
}
BENCHMARK(BM_RecurrenceLoop);

// The console's report, and the time per frame of each benchmark kept for
// the ratio (the last repetition's, or the median when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && !haveMedian_[name])
        nsPerFrame_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        nsPerFrame_[name] = run.GetAdjustedRealTime();
        haveMedian_[name] = true;
      }
    }
  }
  double Get(const std::string& name) const {
    auto it = nsPerFrame_.find(name);
    return it == nsPerFrame_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> nsPerFrame_;
  std::map<std::string, bool> haveMedian_;
};

}  // namespace
}  // namespace norvakctl

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvakctl::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double listening = reporter.Get("BM_Listening");
  const double best = reporter.Get("BM_BestLoop");
  if (listening > 0 && best > 0)
    std::printf("listening per port %.0f ns, best loop (4 filters + energy, one pass) %.0f ns per frame: ratio %.2f (goal at most 1.25)\n",
                listening, best, listening / best);
  benchmark::Shutdown();
  return 0;
}
