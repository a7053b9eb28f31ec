// silencedetector.cpp - see silencedetector.h.
#include "control/dsp/silencedetector.h"

namespace norvakctl {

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
  return ProcessLevel(LevelDbfs(frame));
}

SilenceDetector::Change SilenceDetector::ProcessLevel(double levelDbfs) {
  lastLevelDbfs_ = levelDbfs;
  if (!armed_) return Change::None;

  if (levelDbfs >= thresholdDb_) {
    // Sound. It counts once the run is long enough.
    soundRunMs_ += kFrameMs;
    if (soundRunMs_ >= minSoundMs_) {
      silentMs_ = 0;
      if (silenceReported_) {
        silenceReported_ = false;
        return Change::SoundReturned;
      }
    }
    return Change::None;
  }

  // Silent frame. A burst shorter than minSoundMs was not sound after all.
  if (soundRunMs_ > 0 && soundRunMs_ < minSoundMs_) silentMs_ += soundRunMs_;
  soundRunMs_ = 0;
  if (silenceReported_) return Change::None;
  silentMs_ += kFrameMs;
  if (silentMs_ >= maxSilenceMs_) {
    silenceReported_ = true;
    return Change::SilenceReached;
  }
  return Change::None;
}

}  // namespace norvakctl
