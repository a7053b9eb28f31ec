// Level meter: known signals at known levels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

struct LevelCase {
  const char* what;
  double frequencyHz;
  double levelDbfs;
  double toleranceDb;
};

TEST(LevelMeter, SineLevelsInOneFrame) {
  // 1 kHz: a whole number of cycles per frame, so the frame level is exact;
  // 425 Hz: 8.5 cycles per frame, a little error from the half cycle.
  const LevelCase cases[] = {
      {"1 kHz 0 dBFS", 1000, 0.0, 0.01},    {"1 kHz -10 dBFS", 1000, -10.0, 0.01},
      {"1 kHz -30 dBFS", 1000, -30.0, 0.02}, {"1 kHz -60 dBFS", 1000, -60.0, 0.2},
      {"425 Hz -13 dBFS", 425, -13.0, 0.2},  {"425 Hz -30 dBFS", 425, -30.0, 0.2},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.what);
    ToneGenerator sine = ToneGenerator::Sine(c.frequencyHz, c.levelDbfs);
    std::vector<int16_t> frame = sine.Take(kFrameSamples);
    EXPECT_NEAR(LevelDbfs(frame), c.levelDbfs, c.toleranceDb);
  }
}

TEST(LevelMeter, ReferencesAndFloor) {
  std::vector<int16_t> square(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) square[i] = (i / 4) % 2 ? 32767 : -32767;
  EXPECT_NEAR(LevelDbfs(square), 3.01, 0.01);  // square = sine + 3.01 dB
  std::vector<int16_t> zeros(kFrameSamples, 0);
  EXPECT_EQ(LevelDbfs(zeros), kLevelFloorDbfs);
  EXPECT_EQ(LevelDbfs({}), kLevelFloorDbfs);
  EXPECT_NEAR(SineAmplitudeForDbfs(0), 32767.0, 1e-9);
  EXPECT_NEAR(SineAmplitudeForDbfs(-20), 3276.7, 1e-6);
}

TEST(LevelMeter, NoiseLevelsOverOneSecond) {
  for (auto color : {NoiseGenerator::Color::White, NoiseGenerator::Color::Pink}) {
    for (double level : {-20.0, -30.0, -55.0}) {
      NoiseGenerator noise(color, level, 7);
      EXPECT_NEAR(LevelDbfs(noise.Take(kSampleRateHz)), level, 0.5)
          << (color == NoiseGenerator::Color::White ? "white " : "pink ") << level;
    }
  }
}

}  // namespace
}  // namespace norvakctl
