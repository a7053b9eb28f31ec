// Signal generators: determinism, cadence, levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

TEST(ToneGenerator, CadenceFollowsNominalDurations) {
  ToneGenerator busy(*BuiltInCallProgressConfig().Find("BR")->Find(Tone::Busy));
  std::vector<int16_t> s = busy.Take(kSampleRateHz);  // 250 on, 250 off, ...
  const int quarter = kSampleRateHz / 4;
  for (int part = 0; part < 4; ++part) {
    std::span<const int16_t> span(s.data() + part * quarter, quarter);
    if (part % 2 == 0)
      EXPECT_NEAR(LevelDbfs(span), kDefaultToneLevelDbfs, 0.1) << part;
    else
      EXPECT_EQ(LevelDbfs(span), kLevelFloorDbfs) << part;
  }
}

TEST(ToneGenerator, TwoFrequenciesSumToTheLevel) {
  ToneGenerator dual(std::vector<double>{480, 620}, {}, -13);
  EXPECT_NEAR(LevelDbfs(dual.Take(kSampleRateHz)), -13, 0.1);
}

TEST(Generators, FixedSeedsAreDeterministic) {
  auto white = [](uint32_t seed) { return NoiseGenerator(NoiseGenerator::Color::White, -20, seed).Take(1000); };
  auto pink = [](uint32_t seed) { return NoiseGenerator(NoiseGenerator::Color::Pink, -20, seed).Take(1000); };
  auto speech = [](uint32_t seed) { return SpeechLikeGenerator(-18, seed).Take(8000); };
  EXPECT_EQ(white(1), white(1));
  EXPECT_NE(white(1), white(2));
  EXPECT_EQ(pink(1), pink(1));
  EXPECT_NE(pink(1), pink(2));
  EXPECT_EQ(speech(1), speech(1));
  EXPECT_NE(speech(1), speech(2));
}

TEST(SpeechLikeGenerator, TalksAtItsLevelWithShortPauses) {
  constexpr int kMaxPauseMs = 1200;
  SpeechLikeGenerator speech(kDefaultSpeechLevelDbfs, 11, kMaxPauseMs);
  int activeFrames = 0, longestQuietMs = 0, quietMs = 0;
  double loudest = kLevelFloorDbfs;
  const int frames = 60 * 1000 / kFrameMs;
  for (int i = 0; i < frames; ++i) {
    double level = LevelDbfs(speech.Take(kFrameSamples));
    loudest = std::max(loudest, level);
    if (level >= kDefaultSilenceThresholdDb) {
      ++activeFrames;
      quietMs = 0;
    } else {
      quietMs += kFrameMs;
      longestQuietMs = std::max(longestQuietMs, quietMs);
    }
  }
  // Talking most of the time, syllable peaks near the level, pauses short.
  EXPECT_GT(activeFrames, frames / 3);
  EXPECT_LT(activeFrames, frames * 9 / 10);
  EXPECT_NEAR(loudest, kDefaultSpeechLevelDbfs, 3);
  EXPECT_LE(longestQuietMs, kMaxPauseMs + 400);
}

}  // namespace
}  // namespace norvakctl
