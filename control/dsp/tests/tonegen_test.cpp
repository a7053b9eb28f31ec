// Signal generators: determinism, cadence, levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

// At 8 kHz a quarter second is 2000 samples, so the four parts line up with on, off, on, off. The
// off parts must equal the floor exactly, which proves they hold digital silence and not a faint
// tone.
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

// Each component is generated 3.01 dB down, at about -16 dBFS. Both frequencies make whole cycles
// in one second, so their powers simply add up to -13.
TEST(ToneGenerator, TwoFrequenciesSumToTheLevel) {
  ToneGenerator dual(std::vector<double>{480, 620}, {}, -13);
  EXPECT_NEAR(LevelDbfs(dual.Take(kSampleRateHz)), -13, 0.1);
}

TEST(ToneGenerator, LoudTonesClipInsteadOfWrapping) {
  // At 0 dBFS a sine peaks at full scale and the sum of two frequencies
  // goes beyond it: the samples saturate, they never wrap to the other sign.
  struct Case {
    const char* what;
    std::vector<double> frequenciesHz;
    double levelDbfs;
    int expectPeakAtLeast;
  };
  // At -2 dBFS each of two components has an amplitude near 18400, so the sum would peak near
  // 36800 and has to clip at 32767.
  for (const Case& c : {Case{"sine at 0 dBFS", {1000}, 0.0, 32700},
                        Case{"two at 0 dBFS", {480, 620}, 0.0, 32767},
                        Case{"two at -2 dBFS", {350, 440}, -2.0, 32767}}) {
    SCOPED_TRACE(c.what);
    ToneGenerator g(c.frequenciesHz, {}, c.levelDbfs);
    std::vector<int16_t> s = g.Take(kSampleRateHz);
    int peak = 0;
    // Starts at 1 because each sample is compared with the one before it.
    for (size_t i = 1; i < s.size(); ++i) {
      peak = std::max(peak, std::abs(int(s[i])));
      // A wrap is a jump across most of the range between two samples.
      EXPECT_LT(std::abs(int(s[i]) - int(s[i - 1])), 40000) << "sample " << i;
    }
    EXPECT_GE(peak, c.expectPeakAtLeast);
    // Clipping takes power off the peaks, so the two-frequency cases get a wider tolerance than
    // the sine.
    EXPECT_NEAR(LevelDbfs(s), c.levelDbfs, c.frequenciesHz.size() > 1 ? 1.5 : 0.1);
  }
}

TEST(ToneGenerator, SilenceAndRefusedShapes) {
  struct Case {
    const char* what;
    std::vector<double> frequenciesHz;
    std::vector<int> cadenceMs;
  };
  // None of these shapes gives the generator a step to play, and it must then write zeros instead
  // of leaving the buffer as it was.
  for (const Case& c : {Case{"no frequency", {}, {}}, Case{"no frequency, cadenced", {}, {250, 250}},
                        Case{"every element 0 ms", {425}, {0, 0}}}) {
    SCOPED_TRACE(c.what);
    ToneGenerator g(c.frequenciesHz, c.cadenceMs, -13);
    std::vector<int16_t> s = g.Take(kSampleRateHz);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t x) { return x == 0; }));
  }
  EXPECT_THROW(ToneGenerator(std::vector<double>{350, 440, 620}, {}, -13), std::invalid_argument);
}

// On or off follows an element's index in the list, so dropping the 0 ms entry must not turn the
// third element into silence. The 6000 samples taken are one full cycle: 4000 of tone, then 2000
// of silence.
TEST(ToneGenerator, ZeroElementsAreLeftOutAndResetStartsOver) {
  // 0 ms of silence between two "on" elements: 500 ms of tone, 250 off.
  ToneGenerator g(std::vector<double>{425}, {250, 0, 250, 250}, -13);
  std::vector<int16_t> first = g.Take(kSampleRateHz * 3 / 4);
  const int quarter = kSampleRateHz / 4;
  EXPECT_NEAR(LevelDbfs(std::span<const int16_t>(first.data(), 2 * quarter)), -13, 0.1);
  EXPECT_EQ(LevelDbfs(std::span<const int16_t>(first.data() + 2 * quarter, quarter)), kLevelFloorDbfs);
  // A copy goes on from where the original is, on its own.
  ToneGenerator copy = g;
  // The copy shares the step tree but has its own playing state, so neither call advances the
  // other.
  EXPECT_EQ(copy.Take(1000), g.Take(1000));
  g.Reset();
  EXPECT_EQ(g.Take(kSampleRateHz * 3 / 4), first);
}

// The unequal pairs matter as much as the equal ones: they would catch a generator that ignores
// its seed.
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

// Of 3000 frames, more than 1000 and fewer than 2700 must reach the silence threshold.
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
  // The extra 400 ms allows for the soft syllable edges on both sides of a pause, which also
  // measure below the threshold.
  EXPECT_LE(longestQuietMs, kMaxPauseMs + 400);
}

}  // namespace
}  // namespace norvakctl
