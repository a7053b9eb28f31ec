// levelmeter.cpp - see levelmeter.h.
#include "control/dsp/levelmeter.h"

#include <cmath>

namespace norvakctl {

// Turns a block into a mean square, a mean square into dBFS, and a dBFS level back into an
// amplitude. LevelDbfs chains the first two, so an empty block, whose mean square is 0, ends at
// the floor level.
double MeanSquare(std::span<const int16_t> samples) {
  if (samples.empty()) return 0.0;
  // 64-bit integer sum: exact, and 2^63 / 2^30 leaves room for any block.
  int64_t sum = 0;
  for (int16_t s : samples) sum += int32_t{s} * int32_t{s};
  return static_cast<double>(sum) / static_cast<double>(samples.size());
}

double MeanSquareToDbfs(double meanSquare) {
  // The logarithm has no finite value at zero, so silence leaves here.
  if (meanSquare <= 0.0) return kLevelFloorDbfs;
  double db = 10.0 * std::log10(meanSquare / kFullScaleSineMeanSquare);
  return db < kLevelFloorDbfs ? kLevelFloorDbfs : db;
}

double LevelDbfs(std::span<const int16_t> samples) {
  return MeanSquareToDbfs(MeanSquare(samples));
}

double SineAmplitudeForDbfs(double levelDbfs) {
  return 32767.0 * std::pow(10.0, levelDbfs / 20.0);
}

double RmsForDbfs(double levelDbfs) {
  return SineAmplitudeForDbfs(levelDbfs) / std::sqrt(2.0);
}

}  // namespace norvakctl
