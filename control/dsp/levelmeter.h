// levelmeter.h - signal level of a frame, in dBFS.
//
// What it does:
//   Measures the mean power of a block of 16-bit samples and expresses it in
//   dB relative to full scale (dBFS), where 0 dBFS is the power of a sine wave
//   whose peaks reach full scale (amplitude 32767). A full-scale square wave
//   therefore measures +3.01 dBFS, and a sine of amplitude 32767/10^(x/20)
//   measures -x dBFS.
//
//   Relation to the telephone levels: in G.711 terms a full-scale sine is
//   +3.14 dBm0, so a level in dBFS plus 3.14 is the level in dBm0
//   (-30 dBFS = about -26.9 dBm0).
//
//   Typical levels on an analogue line, as received by an FXO port:
//     speech (active talker)       about -20 .. -15 dBFS
//     call-progress tones          about -20 .. -10 dBFS
//     idle line noise, hiss        below -50 dBFS
//   so -30 dBFS (kDefaultSilenceThresholdDb) is a sensible boundary between
//   speech and silence: 10 to 15 dB below speech, 20 dB above line noise.
//
// How it works:
//   Sum of squares over the block divided by the number of samples (the mean
//   square), compared with the mean square of the full-scale sine,
//   32767^2 / 2. The result is computed directly, without a running average,
//   so the level of a frame depends on that frame alone. Digital silence
//   (all zeros) measures kLevelFloorDbfs.
#pragma once

#include <cstdint>
#include <span>

namespace norvakctl {

/// Mean square of a full-scale sine (amplitude 32767): the 0 dBFS reference.
inline constexpr double kFullScaleSineMeanSquare = 32767.0 * 32767.0 / 2.0;

/// Level reported for digital silence or an empty block, in dBFS.
inline constexpr double kLevelFloorDbfs = -120.0;

/// Default speech/silence boundary of a line, in dBFS (see above).
inline constexpr int kDefaultSilenceThresholdDb = -30;

/// Mean square of the samples (0 for an empty block).
double MeanSquare(std::span<const int16_t> samples);

/// Converts a mean square to dBFS; values at or below the floor give
/// kLevelFloorDbfs.
double MeanSquareToDbfs(double meanSquare);

/// Level of the block in dBFS (0 dBFS = full-scale sine).
double LevelDbfs(std::span<const int16_t> samples);

/// Peak amplitude of a sine whose level is levelDbfs (32767 at 0 dBFS).
double SineAmplitudeForDbfs(double levelDbfs);

/// RMS amplitude of any signal whose level is levelDbfs
/// (32767/sqrt(2) at 0 dBFS).
double RmsForDbfs(double levelDbfs);

}  // namespace norvakctl
