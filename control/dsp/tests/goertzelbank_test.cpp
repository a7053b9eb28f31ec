// Goertzel bank: every filter's energy is spandsp's own, bit for bit, and the
// energy is the level meter's, for tones, speech, noise and extreme frames.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "control/dsp/audioformat.h"
#include "control/dsp/goertzelbank.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"

namespace norvakctl {
namespace {

// Compares GoertzelBank with spandsp's scalar filter and with the level meter on the same frames.
// SpandspEnergy runs one filter through the library for the expected value, and Frames supplies
// the signals. The main test then analyses every frame with banks of several sizes and checks each
// energy by its bits and the sum through the mean square.
float SpandspEnergy(double hz, std::span<const int16_t> frame) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), kFrameSamples);
  goertzel_state_t s;
  goertzel_init(&s, &desc);
  goertzel_update(&s, frame.data(), static_cast<int>(frame.size()));
  return goertzel_result(&s);
}

// Gives 353 frames: 300 generated, 50 random and 3 constant. The seeds are fixed, so a frame
// number in a failure message names the same frame on each run.
std::vector<std::vector<int16_t>> Frames() {
  std::vector<std::vector<int16_t>> frames;
  auto take = [&](SignalSource& source, int count) {
    for (int i = 0; i < count; ++i) frames.push_back(source.Take(kFrameSamples));
  };
  SpeechLikeGenerator speech(kDefaultSpeechLevelDbfs, 7);
  ToneGenerator busy(*BuiltInCallProgressConfig().Find("BR")->Find(Tone::Busy));
  NoiseGenerator noise(NoiseGenerator::Color::White, -20, 3);
  take(speech, 200);
  take(busy, 50);
  take(noise, 50);
  std::mt19937 random(11);
  // Covers the whole int16_t range, far louder than the generated signals.
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int i = 0; i < 50; ++i) {
    std::vector<int16_t> f(kFrameSamples);
    for (int16_t& s : f) s = static_cast<int16_t>(any(random));
    frames.push_back(f);
  }
  frames.push_back(std::vector<int16_t>(kFrameSamples, 0));
  frames.push_back(std::vector<int16_t>(kFrameSamples, 32767));
  // The largest possible sum of squares, 2^30 for each sample.
  frames.push_back(std::vector<int16_t>(kFrameSamples, -32768));
  return frames;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The plans have 1, 4, 5 and 18 filters, so 1, 1, 2 and 5 vectors; the last goes through RunAny.
TEST(GoertzelBank, EveryFilterIsSpandspsBitForBit) {
  // Sizes around the vector width and beyond the filters kept in registers.
  const std::vector<std::vector<double>> plans = {
      {425},
      {400, 416.6666, 433.3333, 450},
      {350, 440, 480, 620, 1004},
      {300, 350, 400, 440, 480, 500, 620, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 3800},
  };
  const auto frames = Frames();
  for (const auto& plan : plans) {
    GoertzelBank bank;
    for (double hz : plan) bank.Add(hz, kFrameSamples);
    ASSERT_EQ(bank.Size(), plan.size());
    std::vector<float> energies(plan.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      const int64_t sum = bank.Analyse(frames[f], energies.data());
      EXPECT_EQ(static_cast<double>(sum) / kFrameSamples, MeanSquare(frames[f])) << "frame " << f;
      for (size_t i = 0; i < plan.size(); ++i) {
        const float expected = SpandspEnergy(plan[i], frames[f]);
        EXPECT_TRUE(SameBits(energies[i], expected))
            << plan[i] << " Hz, frame " << f << ": " << energies[i] << " against " << expected;
      }
    }
  }
}

TEST(GoertzelBank, NoFilterStillMeasuresTheEnergy) {
  GoertzelBank bank;
  const std::vector<int16_t> frame(kFrameSamples, -1000);
  // With no filters nothing is written, so a null energies pointer is allowed.
  EXPECT_EQ(bank.Analyse(frame, nullptr), int64_t{1000000} * kFrameSamples);
}

}  // namespace
}  // namespace norvakctl
