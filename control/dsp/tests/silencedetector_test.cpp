// Silence detector: timing in frames, short bursts, sound returning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/silencedetector.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

using Change = SilenceDetector::Change;

// Line noise well below the threshold, and sound well above it.
constexpr double kLineNoiseDbfs = -55.0;
// The timing schedules never set a threshold, so these two levels must stay on either side of the
// detector's default.
constexpr double kSoundDbfs = -18.0;

// The defaulted equality lets whole report vectors be compared, so a missing, extra, late or
// misordered report fails a case.
struct Report {
  int frame;  // 1-based frame count since the start of the schedule
  Change change;
  bool operator==(const Report&) const = default;
};

struct Step {
  bool sound;
  int frames;
};

// Runs a schedule of sound/silence steps and returns every report.
std::vector<Report> RunSchedule(SilenceDetector& d, const std::vector<Step>& steps) {
  // Both generators outlive the steps, so each resumes where its previous step stopped; the fixed
  // seed makes every run identical.
  NoiseGenerator noise(NoiseGenerator::Color::White, kLineNoiseDbfs, 1);
  ToneGenerator sound = ToneGenerator::Sine(440, kSoundDbfs);
  std::vector<Report> reports;
  int frame = 0;
  std::vector<int16_t> buffer(kFrameSamples);
  for (const Step& s : steps) {
    for (int i = 0; i < s.frames; ++i) {
      (s.sound ? static_cast<SignalSource&>(sound) : noise).Generate(buffer);
      // Counted before the detector sees the frame, so a report carries the number of the frame
      // that caused it: at 20 ms each, 3000 ms ends on frame 150.
      ++frame;
      Change c = d.ProcessFrame(buffer);
      if (c != Change::None) reports.push_back({frame, c});
    }
  }
  return reports;
}

struct TimingCase {
  const char* what;
  int maxSilenceMs;
  int minSoundMs;
  std::vector<Step> steps;
  std::vector<Report> expected;
};

TEST(SilenceDetector, Timing) {
  // Expected frames count across all steps. In the second case 100 silent and 10 sound frames
  // pass, then a full 150 are needed, giving 260. In the third, 4 sound frames are only 80 ms, so
  // the count runs on to 150. In the fourth, the 4-frame burst is forgotten after 3 silent frames,
  // and the fifth frame of the next burst reports at 150 + 4 + 3 + 5 = 162.
  const TimingCase cases[] = {
      {"3000 ms of silence is reached with exactly the 150th frame", 3000, 100,
       {{false, 149}, {false, 1}, {false, 50}},
       {{150, Change::SilenceReached}}},
      {"sound restarts the count", 3000, 100,
       {{false, 100}, {true, 10}, {false, 150}},
       {{260, Change::SilenceReached}}},
      {"a burst shorter than 100 ms counts as silent time", 3000, 100,
       {{false, 100}, {true, 4}, {false, 100}},
       {{150, Change::SilenceReached}}},
      {"sound returns after 100 ms of sound", 3000, 100,
       {{false, 150}, {true, 4}, {false, 3}, {true, 5}, {false, 20}},
       {{150, Change::SilenceReached}, {162, Change::SoundReturned}}},
      {"silence is reported again after it returns", 1000, 100,
       {{false, 50}, {true, 5}, {false, 50}},
       {{50, Change::SilenceReached}, {55, Change::SoundReturned}, {105, Change::SilenceReached}}},
      {"0 ms reports at the first silent frame", 0, 100,
       {{true, 3}, {false, 2}},
       {{4, Change::SilenceReached}}},
      {"minimum sound of 0 ms: a single frame is sound", 200, 0,
       {{false, 10}, {true, 1}, {false, 9}},
       {{10, Change::SilenceReached}, {11, Change::SoundReturned}}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.what);
    SilenceDetector d;
    d.Arm(c.maxSilenceMs, c.minSoundMs);
    EXPECT_EQ(RunSchedule(d, c.steps), c.expected);
  }
}

TEST(SilenceDetector, DisarmedReportsNothing) {
  SilenceDetector d;
  EXPECT_FALSE(d.Armed());
  // 500 frames are 10 s, well past the 3000 ms limit armed below, so only the disarmed state can
  // explain the absence of reports.
  EXPECT_TRUE(RunSchedule(d, {{false, 500}}).empty());
  d.Arm(3000, 100);
  d.Disarm();
  EXPECT_TRUE(RunSchedule(d, {{false, 500}}).empty());
}

TEST(SilenceDetector, ThresholdBoundary) {
  // Sines 1 dB either side of the threshold; a frame at or above it is sound.
  struct Case {
    int thresholdDb;
    double levelDbfs;
    bool silent;
  } cases[] = {{-30, -31, true}, {-30, -29, false}, {-40, -35, false},
               {-40, -41, true}, {-20, -25, true}};
  for (const Case& c : cases) {
    SilenceDetector d;
    d.SetThresholdDb(c.thresholdDb);
    // With both times 0 a single frame decides, so the result depends on the level alone.
    d.Arm(0, 0);
    ToneGenerator sine = ToneGenerator::Sine(1000, c.levelDbfs);
    // 1000 Hz fits 20 whole periods into a 160-sample frame, so no partial period skews the
    // measured level.
    Change got = d.ProcessFrame(sine.Take(kFrameSamples));
    EXPECT_EQ(got == Change::SilenceReached, c.silent) << c.thresholdDb << " " << c.levelDbfs;
  }
}

// The verdict from a mean square (no logarithm) is the verdict from its
// level, for thresholds across and beyond the range and mean squares on both
// sides of each boundary: the neighbouring doubles, the neighbouring sums of
// squares of a frame, none and the largest.
TEST(SilenceDetector, MeanSquareVerdictIsTheLevels) {
  const int thresholds[] = {-1000, -121, -120, -119, -90, -60, -31, -30, -29, -1, 0, 3, 4, 1000};
  for (int threshold : thresholds) {
    std::vector<double> meanSquares = {0.0, 1.0 / kFrameSamples, 32768.0 * 32768.0, 1e300,
                                       std::numeric_limits<double>::infinity()};
    // Inverts the decibel formula: a threshold of -30 gives 0.001 of the full-scale sine's mean
    // square.
    const double boundary = kFullScaleSineMeanSquare * std::pow(10.0, threshold / 10.0);
    for (double m = boundary, k = 0; k < 4; ++k, m = std::nextafter(m, 0.0)) meanSquares.push_back(m);
    for (double m = boundary, k = 0; k < 4; ++k, m = std::nextafter(m, 1e308)) meanSquares.push_back(m);
    // Samples are integers, so a real frame's sum of squares is too; these are the sums closest to
    // the boundary.
    const double sum = std::floor(boundary * kFrameSamples);
    for (double k = -3; k <= 3; ++k) meanSquares.push_back((sum + k) / kFrameSamples);
    for (double m : meanSquares) {
      // At very low thresholds the floored sum is 0, and subtracting up to 3 goes negative, which
      // no frame can produce.
      if (m < 0) continue;
      // A fresh pair for each value keeps earlier verdicts from influencing this one.
      SilenceDetector byLevel, byMeanSquare;
      byLevel.SetThresholdDb(threshold);
      byMeanSquare.SetThresholdDb(threshold);
      byLevel.Arm(0, 0);
      byMeanSquare.Arm(0, 0);
      EXPECT_EQ(byMeanSquare.ProcessMeanSquare(m), byLevel.ProcessLevel(MeanSquareToDbfs(m)))
          << "threshold " << threshold << " dBFS, mean square " << m;
      EXPECT_EQ(byMeanSquare.LastLevelDbfs(), byLevel.LastLevelDbfs()) << m;
    }
  }
}

TEST(SilenceDetector, SpeechNeverReachesThreeSeconds) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SpeechLikeGenerator speech(kDefaultSpeechLevelDbfs, seed);
    SilenceDetector d;
    d.Arm(3000, 100);
    int reports = 0;
    // 3000 frames, one minute of speech; any change counts, not just silence being reached.
    for (int i = 0; i < 60 * 1000 / kFrameMs; ++i)
      reports += d.ProcessFrame(speech.Take(kFrameSamples)) != Change::None;
    EXPECT_EQ(reports, 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace norvakctl
