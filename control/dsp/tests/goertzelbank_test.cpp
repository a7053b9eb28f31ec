// Goertzel bank: every filter's energy is spandsp's own, bit for bit, and the
// energy is the level meter's, for tones, speech, noise and extreme frames;
// the correlation gives the same energies to float rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

float SpandspEnergy(double hz, std::span<const int16_t> frame) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), static_cast<int>(frame.size()));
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

// Sizes around the vector width and beyond the filters kept in registers.
const std::vector<std::vector<double>> kPlans = {
    {425},
    {400, 416.6666, 433.3333, 450},
    {350, 440, 480, 620, 1004},
    {300, 350, 400, 440, 480, 500, 620, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 3800},
};

TEST(GoertzelBank, EveryFilterIsSpandspsBitForBit) {
  const auto& plans = kPlans;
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
  EXPECT_EQ(bank.Analyse(frame, nullptr), int64_t{1000000} * kFrameSamples);
  EXPECT_EQ(bank.Correlate(frame, nullptr), int64_t{1000000} * kFrameSamples);
}

// The exact transform (double precision) at the frequency that the filter's
// float coefficient stands for: 2 |sum x[n] e^(-jwn)|^2.
double ExactEnergy(double hz, std::span<const int16_t> block) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), kFrameSamples);
  const double w = std::acos(static_cast<double>(desc.fac) / 2.0);
  double c = 0, s = 0;
  for (size_t n = 0; n < block.size(); ++n) {
    c += block[n] * std::cos(w * double(n));
    s += block[n] * std::sin(w * double(n));
  }
  return 2.0 * (c * c + s * s);
}

// The correlation against the exact transform and spandsp's recurrence: the
// same exact sum of squares, every energy within a millionth of the block's
// energy scale 2 N sum(x^2) (the largest energy a filter can give: all of
// the block in its bin) of the exact value, and no further from it than
// spandsp's result is, to that millionth. Blocks of the tables' length and
// shorter ones of any length, and one longer (left to the recurrence, so bit
// for bit).
TEST(GoertzelBank, CorrelationIsTheTransformToFloatRounding) {
  constexpr double kTolerance = 1e-6;
  const auto frames = Frames();
  const size_t lengths[] = {kFrameSamples, 157, 8, 3, 0};
  double worstCorrelation = 0, worstSpandsp = 0;
  for (const auto& plan : kPlans) {
    GoertzelBank bank;
    for (double hz : plan) bank.Add(hz, kFrameSamples);
    std::vector<float> energies(plan.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      for (size_t length : lengths) {
        const std::span<const int16_t> block(frames[f].data(), length);
        const int64_t sum = bank.Correlate(block, energies.data());
        int64_t squares = 0;
        for (int16_t x : block) squares += int32_t{x} * x;
        EXPECT_EQ(sum, squares) << "frame " << f << ", " << length << " samples";
        const double scale = 2.0 * static_cast<double>(length) * static_cast<double>(sum);
        for (size_t i = 0; i < plan.size(); ++i) {
          const double exact = ExactEnergy(plan[i], block);
          const double error = std::abs(double(energies[i]) - exact);
          const double spandspError = std::abs(double(SpandspEnergy(plan[i], block)) - exact);
          EXPECT_LE(error, kTolerance * scale) << plan[i] << " Hz, frame " << f << ", " << length << " samples";
          EXPECT_LE(error, spandspError + kTolerance * scale) << plan[i] << " Hz, frame " << f << ", " << length << " samples";
          if (length == kFrameSamples && scale > 0) {
            worstCorrelation = std::max(worstCorrelation, error / scale);
            worstSpandsp = std::max(worstSpandsp, spandspError / scale);
          }
        }
      }
    }
    std::vector<int16_t> longer(frames[200]);  // busy tone
    longer.insert(longer.end(), frames[201].begin(), frames[201].end());
    bank.Correlate(longer, energies.data());
    for (size_t i = 0; i < plan.size(); ++i)
      EXPECT_TRUE(SameBits(energies[i], SpandspEnergy(plan[i], longer))) << plan[i] << " Hz, longer block";
  }
  std::printf("largest error over 160 samples, of the block's energy scale: correlation %.2g, spandsp %.2g\n",
              worstCorrelation, worstSpandsp);
}

}  // namespace
}  // namespace norvakctl
