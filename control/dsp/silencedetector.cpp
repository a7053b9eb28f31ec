// silencedetector.cpp - see silencedetector.h.
#include "control/dsp/silencedetector.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace norvakctl {

void SilenceDetector::SetThresholdDb(int thresholdDb) {
  thresholdDb_ = thresholdDb;
  // The level is non-decreasing in the mean square and the same for every
  // mean square at or below 0. Every mean square counts as sound when even
  // 0 does; otherwise the least one that does is found by bisection over
  // the ordered bit patterns of the non-negative doubles (+inf always
  // counts).
  auto sound = [thresholdDb](double meanSquare) { return MeanSquareToDbfs(meanSquare) >= thresholdDb; };
  if (sound(0.0)) {
    minSoundMeanSquare_ = -std::numeric_limits<double>::infinity();
    return;
  }
  uint64_t silent = std::bit_cast<uint64_t>(0.0);
  uint64_t loud = std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity());
  while (loud - silent > 1) {
    const uint64_t mid = silent + (loud - silent) / 2;
    (sound(std::bit_cast<double>(mid)) ? loud : silent) = mid;
  }
  minSoundMeanSquare_ = std::bit_cast<double>(loud);
}

double SilenceDetector::LastLevelDbfs() const {
  return levelGiven_ ? lastLevelDbfs_ : MeanSquareToDbfs(lastMeanSquare_);
}

void SilenceDetector::Arm(int maxSilenceMs, int minSoundMs) {
  armed_ = true;
  silenceReported_ = false;
  maxSilenceMs_ = maxSilenceMs;
  minSoundMs_ = minSoundMs;
  silentMs_ = 0;
  soundRunMs_ = 0;
}

void SilenceDetector::Disarm() {
  armed_ = false;
  silenceReported_ = false;
  silentMs_ = 0;
  soundRunMs_ = 0;
}

SilenceDetector::Change SilenceDetector::ProcessFrame(
    std::span<const int16_t> frame) {
  return ProcessMeanSquare(MeanSquare(frame));
}

SilenceDetector::Change SilenceDetector::ProcessLevel(double levelDbfs) {
  lastLevelDbfs_ = levelDbfs;
  levelGiven_ = true;
  if (!armed_) return Change::None;
  return ProcessVerdict(levelDbfs >= thresholdDb_);
}

}  // namespace norvakctl
