// listening_bench - what listening to one port costs, as ports per core.
//
// Each iteration processes one 20 ms frame of a port's received audio, so the
// "ports_per_core" counter (20 ms of audio per iteration, divided by the time
// taken) is the number of ports one core keeps in real time. Measured:
//   Listening        level meter + silence detector + call-progress detector
//                    (Brazil: dial, ringback and busy tone) per frame, the
//                    work the board does for a port under supervision: one
//                    pass over the frame for the level and the tone plan's
//                    four filters, the level handed to the silence detector;
//   BareGoertzel     one spandsp Goertzel at 425 Hz and the frame energy:
//                    the floor below which no tone detector can go.
// The audio is the same for both: 30 s of speech-like signal, then busy tone,
// then line noise, from fixed seeds. At the end the ratio of the two times
// per frame, measured in this run, is printed (the goal is at most 2).
//
//   control_listening_bench [google benchmark options]
// Pin it to a core for stable figures: taskset -c 3 control_listening_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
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
    double level = MeanSquareToDbfs(progress.LastMeanSquare());
    events += silence.ProcessLevel(level) != SilenceDetector::Change::None;
    benchmark::DoNotOptimize(level);
    if (++f == frames) f = 0;
  }
  benchmark::DoNotOptimize(events);
  SetCounters(state);
}
BENCHMARK(BM_Listening);

void BM_BareGoertzel(benchmark::State& state) {
  const std::vector<int16_t>& audio = Audio();
  const size_t frames = audio.size() / kFrameSamples;
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, 425.0f, kFrameSamples);
  size_t f = 0;
  for (auto _ : state) {
    const int16_t* frame = audio.data() + f * kFrameSamples;
    goertzel_state_t g;
    goertzel_init(&g, &desc);
    goertzel_update(&g, frame, kFrameSamples);
    float tone = goertzel_result(&g);
    int64_t energy = 0;
    for (int i = 0; i < kFrameSamples; ++i) energy += int32_t{frame[i]} * frame[i];
    benchmark::DoNotOptimize(tone);
    benchmark::DoNotOptimize(energy);
    if (++f == frames) f = 0;
  }
  SetCounters(state);
}
BENCHMARK(BM_BareGoertzel);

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
  const double bare = reporter.Get("BM_BareGoertzel");
  if (listening > 0 && bare > 0)
    std::printf("listening per port %.0f ns, bare Goertzel + energy %.0f ns per frame: ratio %.2f (goal at most 2)\n",
                listening, bare, listening / bare);
  benchmark::Shutdown();
  return 0;
}
