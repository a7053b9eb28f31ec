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
//   Tones: spandsp's supervisory tone generator (super_tone_tx), a tree of
//   steps: one step per cadence element at its nominal duration (the middle
//   of each configured min..max range), nested in an endless step; a
//   continuous tone is one step of endless length. Its oscillators are
//   table-driven (DDS) and its levels are exact (floating-point dBm0; we
//   hand it dBFS + 3.14); each frequency of a two-frequency tone at
//   levelDbfs - 3.01 dB so the sum is at levelDbfs. The phase holds during
//   the off elements. spandsp writes its sum to 16 bits without
//   saturation, so a tone whose peak could reach full scale (a two-frequency
//   tone above -3 dBFS, a sine at 0 dBFS) is generated 6 dB lower and
//   doubled here with clipping. It is about 7 times faster than the
//   per-sample sine loop it replaced (control_tonegen_bench: 0.30 against
//   2.05 µs per 20 ms frame for one frequency, 0.51 against 3.4 µs for two).
//   White noise: spandsp's noise generator, AWGN class (the sum of seven
//   uniform numbers from a 32-bit LCG, by the central limit theorem), 2.2
//   times faster than the Box-Muller source it replaced (1.6 against 3.7 µs
//   per frame).
//   Pink noise: our own, as spandsp has none (its Hoth noise is another
//   spectrum): a 32-bit xorshift generator, Gaussian by Box-Muller, through
//   Paul Kellet's economy filter (-3 dB/octave), scaled by the filter's gain
//   measured on a private stream. spandsp's white noise through the same
//   filter would be faster and spreads about as much (a second's level over
//   200 seeds: 0.59 dB standard deviation, ours 0.51 dB), but its sequences
//   are others: the level meter's fixture (seed 7, the first second within
//   0.5 dB) measured 1.8 dB high with it. Levels as measured by levelmeter.h
//   (mean square relative to a full-scale sine).
//   Speech-like: our own (spandsp has no such source). Per syllable a
//   sawtooth at a pitch of 90-250 Hz gliding by
//   up to 20% within the syllable, mixed with 5-50% noise, through 2
//   resonators at random formant frequencies (300-900 Hz, 900-2500 Hz),
//   scaled so that the syllable's RMS is levelDbfs, then shaped by a
//   raised-cosine envelope (the loudest frames of a syllable are near
//   levelDbfs, the syllable as a whole about 4 dB below). Pauses are digital
//   silence; mix with NoiseGenerator for line noise.
//   Silence: our own fill with zeros (spandsp's silence generator adds
//   nothing to it).
//   Samples are rounded and clipped to 16 bits.
//
// Thread-safety: one generator per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The tone generator's cadence is a tree of spandsp's steps, linked through
// their fields, and the generators' states are members: the structures of
// these three modules of spandsp, from its private headers.
extern "C" {
#include <spandsp.h>
#include <spandsp/private/noise.h>
#include <spandsp/private/tone_generate.h>
#include <spandsp/private/super_tone_tx.h>
}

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
  /// Explicit frequencies (none, 1 or 2; more throw std::invalid_argument)
  /// and cadence of alternating on/off durations in ms starting with "on";
  /// an empty cadence is continuous. Elements of 0 ms are left out; no
  /// frequency, or no element longer than 0 ms, gives silence.
  ToneGenerator(std::vector<double> frequenciesHz, std::vector<int> cadenceMs,
                double levelDbfs);
  /// A continuous sine.
  static ToneGenerator Sine(double frequencyHz, double levelDbfs);

  void Generate(std::span<int16_t> out) override;
  /// Back to the start of the first "on" element, phase 0.
  void Reset();

 private:
  // The steps of the tree, never moved once built (the state points into
  // them); shared by copies of the generator, which only read them.
  std::shared_ptr<std::vector<super_tone_tx_step_t>> steps_;
  super_tone_tx_step_t* root_ = nullptr;  // null: silence
  super_tone_tx_state_t state_{};
  bool doubled_ = false;  // generated 6 dB low, doubled with clipping
};

/// White or pink noise at a level in dBFS.
class NoiseGenerator : public SignalSource {
 public:
  enum class Color { White, Pink };
  NoiseGenerator(Color color, double levelDbfs, uint32_t seed);
  void Generate(std::span<int16_t> out) override;

 private:
  struct Calibrated {};  // a pink source without its level (the probe)
  NoiseGenerator(Color color, double levelDbfs, uint32_t seed, Calibrated);
  double Gaussian();

  Color color_;
  noise_state_t awgn_{};  // white: spandsp's generator
  // Pink: our Gaussian source (xorshift, Box-Muller) through the filter.
  uint32_t state_;
  bool haveSpare_ = false;
  double spare_ = 0;
  double scale_ = 0;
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
