// tonegen.h - signal sources for the simulated exchange and for tests.
//
// What it does:
//   Generates line audio (8 kHz, 16-bit) frame by frame:
//     ToneGenerator        a configured call-progress tone with its cadence
//                          (busy tone, ringback, dial tone), or a plain sine
//     NoiseGenerator       white or pink noise at a given level
//     SpeechLikeGenerator  a signal with the rhythm and spectrum of speech:
//                          voiced syllables (harmonics of a gliding pitch,
//                          shaped by formant-like resonances, mixed with
//                          noise) at a syllable rate of 3-6 per second,
//                          grouped into words and phrases, with pauses of
//                          100 ms to maxPauseMs - shorter than the usual
//                          silence limits, so a silence detector armed for
//                          3000 ms (100 ms of minimum sound, threshold
//                          -30 dBFS) never fires on it at -20 dBFS or louder
//     SilenceGenerator     digital silence
//   Every random source takes a seed and is fully deterministic: the same
//   seed gives the same samples on every run and every machine.
//
// How it works:
//   Tones: one phase accumulator per frequency (double precision, no drift),
//   the cadence stepped sample by sample at the nominal durations (the middle
//   of each configured min..max range); each frequency of a two-frequency
//   tone at levelDbfs - 3.01 dB so the sum is at levelDbfs. Noise: a 32-bit
//   xorshift generator, Gaussian by Box-Muller; pink noise by
//   Paul Kellet's economy filter (-3 dB/octave), both scaled to the level
//   measured by levelmeter.h (mean square relative to a full-scale sine).
//   Speech-like: per syllable a sawtooth at a pitch of 90-250 Hz gliding by
//   up to 20% within the syllable, mixed with 5-50% noise, through 2
//   resonators at random formant frequencies (300-900 Hz, 900-2500 Hz),
//   scaled so that the syllable's RMS is levelDbfs, then shaped by a
//   raised-cosine envelope (the loudest frames of a syllable are near
//   levelDbfs, the syllable as a whole about 4 dB below). Pauses are digital
//   silence; mix with NoiseGenerator for line noise.
//   Samples are rounded and clipped to 16 bits.
//
// Thread-safety: one generator per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "control/dsp/callprogress.h"

namespace norvakctl {

/// Default send level of the exchange's tones, in dBFS (about -10 dBm0).
inline constexpr double kDefaultToneLevelDbfs = -13.0;
/// Default level of the speech-like signal while talking, in dBFS.
inline constexpr double kDefaultSpeechLevelDbfs = -18.0;
/// Default longest pause inside the speech-like signal, in ms.
inline constexpr int kDefaultSpeechMaxPauseMs = 1200;

/// A source of line audio.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  /// Fills the whole span with the next samples.
  virtual void Generate(std::span<int16_t> out) = 0;
  /// Convenience: the next `samples` samples as a vector.
  std::vector<int16_t> Take(size_t samples);
};

/// A call-progress tone with its cadence, or a continuous sine.
class ToneGenerator : public SignalSource {
 public:
  /// The tone of the configuration (its frequencies and cadence; a
  /// continuous tone plays without end).
  ToneGenerator(const ToneSpec& tone, double levelDbfs = kDefaultToneLevelDbfs);
  /// Explicit frequencies (1 or 2) and cadence of alternating on/off
  /// durations in ms starting with "on"; an empty cadence is continuous.
  ToneGenerator(std::vector<double> frequenciesHz, std::vector<int> cadenceMs,
                double levelDbfs);
  /// A continuous sine.
  static ToneGenerator Sine(double frequencyHz, double levelDbfs);

  void Generate(std::span<int16_t> out) override;
  /// Back to the start of the first "on" element, phase 0.
  void Reset();

 private:
  std::vector<double> frequenciesHz_;
  std::vector<double> phases_;
  std::vector<int> cadenceSamples_;
  double amplitude_ = 0;
  size_t element_ = 0;
  int64_t inElement_ = 0;
};

/// White or pink noise at a level in dBFS.
class NoiseGenerator : public SignalSource {
 public:
  enum class Color { White, Pink };
  NoiseGenerator(Color color, double levelDbfs, uint32_t seed);
  void Generate(std::span<int16_t> out) override;

 private:
  double Gaussian();
  Color color_;
  double scale_ = 0;
  uint32_t state_;
  bool haveSpare_ = false;
  double spare_ = 0;
  double b_[3] = {0, 0, 0};
};

/// Speech-like signal; see the file comment.
class SpeechLikeGenerator : public SignalSource {
 public:
  SpeechLikeGenerator(double levelDbfs, uint32_t seed,
                      int maxPauseMs = kDefaultSpeechMaxPauseMs);
  void Generate(std::span<int16_t> out) override;

 private:
  void NextSegment();
  uint32_t Next();
  double Uniform(double lo, double hi);

  double levelScale_;
  int maxPauseMs_;
  uint32_t state_;
  // current segment
  bool voiced_ = false;
  int64_t segmentSamples_ = 0;
  int64_t position_ = 0;
  int syllablesLeftInWord_ = 0;
  int wordsLeftInPhrase_ = 0;
  double pitchStartHz_ = 0, pitchEndHz_ = 0, phase_ = 0;
  double noiseMix_ = 0;
  // two resonators (biquad band-pass), coefficients and state
  double f1_[5] = {}, f2_[5] = {};
  double z1_[2] = {}, z2_[2] = {};
  std::vector<double> syllable_;  // the current syllable, ready to play
};

/// Digital silence.
class SilenceGenerator : public SignalSource {
 public:
  void Generate(std::span<int16_t> out) override;
};

}  // namespace norvakctl
