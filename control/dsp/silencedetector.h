// silencedetector.h - silence supervision of a line.
//
// What it does:
//   Watches the frames that a line receives and tells when the line has stayed
//   silent for an armed time (the caller stopped talking) and, after that,
//   when sound returns. A frame is silent when its level (levelmeter.h, dBFS
//   of a full-scale sine) is strictly below the threshold; a frame at or above
//   the threshold is sound. The default threshold is -30 dBFS.
//
//   Arm(maxSilenceMs, minSoundMs):
//     maxSilenceMs  how long the line must stay silent, counted from arming or
//                   from the last sound, before SilenceReached is reported.
//                   With 3000 ms and 20 ms frames, SilenceReached comes with
//                   exactly the 150th consecutive silent frame. A value of 0
//                   or less reports SilenceReached at the first silent frame.
//     minSoundMs    the shortest run of sound that counts as sound (the "100"
//                   that the answering program passes: 100 ms, 5 frames).
//                   A shorter burst - a click, a crackle, a breath - neither
//                   restarts the silence count nor ends a reported silence;
//                   its frames count as silent time once the burst is over.
//                   A run that reaches minSoundMs restarts the count (before
//                   SilenceReached) or gives SoundReturned (after it), with
//                   the frame that completes the run. 0 or less means that a
//                   single sound frame counts.
//
//   Sequence of reports: None ... SilenceReached (once) ... SoundReturned
//   (once) ... SilenceReached (after another maxSilenceMs of silence) ...
//   A disarmed detector reports None for every frame.
//
// How it works:
//   Per frame: level -> silent or sound, decided in the linear domain: the
//   threshold is kept as the smallest mean square whose level
//   (MeanSquareToDbfs) is at or above it, found once by SetThresholdDb(), so
//   a frame's mean square is compared with it directly and no logarithm is
//   taken per frame; the verdict is the same as comparing the frame's dBFS
//   with the threshold, for every mean square (the level is a non-decreasing
//   function of the mean square). Two counters in milliseconds: the
//   silent time since arming or since the last counted sound, and the length
//   of the current run of sound frames. A run that ends before minSoundMs is
//   added to the silent time; a run that reaches minSoundMs clears it.
//   Integer milliseconds in steps of kFrameMs, so timing is exact.
//
// Thread-safety: one detector per line, used by one thread.
#pragma once

#include <cstdint>
#include <span>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"

namespace norvakctl {

class SilenceDetector {
 public:
  /// What a frame changed.
  enum class Change {
    None,            ///< nothing to report
    SilenceReached,  ///< silent for maxSilenceMs (the program's state 1)
    SoundReturned,   ///< sound again after a reported silence (state 0)
  };

  /// Disarmed, threshold kDefaultSilenceThresholdDb.
  SilenceDetector() { SetThresholdDb(kDefaultSilenceThresholdDb); }

  /// Sets the speech/silence boundary in dBFS. Any value is accepted: a
  /// threshold above +4 dBFS makes every frame silent, one at or below
  /// kLevelFloorDbfs makes no frame silent. Takes effect with the next frame;
  /// the counters are kept.
  void SetThresholdDb(int thresholdDb);
  int ThresholdDb() const { return thresholdDb_; }

  /// Arms (or re-arms) the detector: counters cleared, no silence reported.
  void Arm(int maxSilenceMs, int minSoundMs);

  /// Disarms; ProcessFrame reports None until the next Arm.
  void Disarm();

  bool Armed() const { return armed_; }

  /// True between SilenceReached and SoundReturned.
  bool SilenceReported() const { return silenceReported_; }

  int MaxSilenceMs() const { return maxSilenceMs_; }
  int MinSoundMs() const { return minSoundMs_; }

  /// Silent time counted so far, in ms (for logs and tests).
  int SilentMs() const { return silentMs_; }

  /// Processes one frame of kFrameMs (kFrameSamples samples; the level is
  /// measured over whatever the span holds, the frame always counts as
  /// kFrameMs).
  Change ProcessFrame(std::span<const int16_t> frame);

  /// The same with a level measured by the caller (LevelDbfs of the frame).
  Change ProcessLevel(double levelDbfs);

  /// The same with the frame's mean square measured by the caller
  /// (MeanSquare of the frame, e.g. CallProgressDetector::LastMeanSquare):
  /// the same verdict as ProcessLevel(MeanSquareToDbfs(meanSquare)), without
  /// the logarithm.
  Change ProcessMeanSquare(double meanSquare) {
    lastMeanSquare_ = meanSquare;
    levelGiven_ = false;
    if (!armed_) return Change::None;
    return ProcessVerdict(meanSquare >= minSoundMeanSquare_);
  }

  /// Level of the last frame processed, in dBFS (kLevelFloorDbfs before any).
  double LastLevelDbfs() const;

 private:
  // The frame's verdict applied to the counters. Written without branches
  // but the rare report: on speech the verdict changes every few frames, so
  // a branch on it would often be mispredicted.
  Change ProcessVerdict(bool sound) {
    // Sound: the run grows, and counts once it reaches minSoundMs: the
    // silent time is cleared, a reported silence ends. Silence: a run shorter
    // than minSoundMs joins the silent time, the run ends, and the silent
    // time grows (unless a silence is reported already) until it reaches
    // maxSilenceMs. The conditions as 0 or 1, the choices as masks.
    const int isSound = sound, isSilent = !sound, reported = silenceReported_;
    const int run = soundRunMs_ + kFrameMs;
    const int counts = isSound & (run >= minSoundMs_);
    const int burst = isSilent & (soundRunMs_ > 0) & (soundRunMs_ < minSoundMs_);
    const int silentMs =
        (silentMs_ + (soundRunMs_ & -burst) + (kFrameMs & -(isSilent & (reported ^ 1)))) & -(counts ^ 1);
    const int returned = counts & reported;
    const int reached = isSilent & (reported ^ 1) & (silentMs >= maxSilenceMs_);
    soundRunMs_ = run & -isSound;
    silentMs_ = silentMs;
    silenceReported_ = (reported & (returned ^ 1)) | reached;
    if ((returned | reached) == 0) [[likely]]
      return Change::None;
    return returned ? Change::SoundReturned : Change::SilenceReached;
  }

  int thresholdDb_ = kDefaultSilenceThresholdDb;
  double minSoundMeanSquare_ = 0;  // the threshold as a mean square
  bool levelGiven_ = true;         // the last frame came as a level
  double lastMeanSquare_ = 0;      // otherwise its mean square
  bool armed_ = false;
  bool silenceReported_ = false;
  int maxSilenceMs_ = 0;
  int minSoundMs_ = 0;
  int silentMs_ = 0;
  int soundRunMs_ = 0;
  double lastLevelDbfs_ = kLevelFloorDbfs;
};

}  // namespace norvakctl
