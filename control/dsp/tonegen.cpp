// tonegen.cpp - see tonegen.h.
#include "control/dsp/tonegen.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"

namespace norvakctl {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

int16_t Clip(double v) {
  v = std::round(v);
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

uint32_t XorShift(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

uint32_t SeedState(uint32_t seed) {
  // Spread the seed (splitmix-style) and avoid the all-zero state.
  uint32_t s = seed * 0x9E3779B9u + 0x7F4A7C15u;
  s ^= s >> 16;
  s *= 0x85EBCA6Bu;
  s ^= s >> 13;
  return s ? s : 0x12345678u;
}

}  // namespace

std::vector<int16_t> SignalSource::Take(size_t samples) {
  std::vector<int16_t> out(samples);
  Generate(out);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// spandsp's levels are dBm0, 0 dBm0 being 3.14 dB below a full-scale sine.
constexpr double kDbm0AboveDbfs = DBM0_MAX_SINE_POWER;
// Headroom taken by a tone that could reach full scale: 6.02 dB, a factor 2.
constexpr double kDoublingDb = 6.0205999;
// Longest cadence element handed to spandsp, which counts samples in an int.
constexpr int kMaxElementMs = 3600 * 1000;
// spandsp's noise: AWGN from the sum of this many uniform numbers.
constexpr int kAwgnQuality = 7;

// Level of spandsp's noise generator (dBov: RMS against 32768) for dBFS.
float DbovForDbfs(double levelDbfs) {
  return static_cast<float>(20.0 * std::log10(RmsForDbfs(levelDbfs) / 32768.0));
}

}  // namespace

ToneGenerator::ToneGenerator(const ToneSpec& tone, double levelDbfs)
    : ToneGenerator(std::vector<double>(tone.frequenciesHz.begin(), tone.frequenciesHz.end()),
                    [&] {
                      std::vector<int> ms;
                      for (const CadenceElement& e : tone.cadence) ms.push_back(e.NominalMs());
                      return ms;
                    }(),
                    levelDbfs) {}

ToneGenerator::ToneGenerator(std::vector<double> frequenciesHz,
                             std::vector<int> cadenceMs, double levelDbfs) {
  if (frequenciesHz.size() > 2)
    throw std::invalid_argument("ToneGenerator: at most two frequencies");
  if (frequenciesHz.empty()) return;  // silence
  double perComponentDbfs = levelDbfs - 10.0 * std::log10(double(frequenciesHz.size()));
  // Could the sum reach full scale? Then 6 dB lower, doubled on output.
  doubled_ = double(frequenciesHz.size()) * SineAmplitudeForDbfs(perComponentDbfs) >= 32767.0;
  const float level = float(perComponentDbfs + kDbm0AboveDbfs - (doubled_ ? kDoublingDb : 0.0));
  const float f1 = float(frequenciesHz[0]);
  const float f2 = frequenciesHz.size() > 1 ? float(frequenciesHz[1]) : 0.0f;

  steps_ = std::make_shared<std::vector<super_tone_tx_step_t>>();
  std::vector<super_tone_tx_step_t>& steps = *steps_;
  steps.reserve(cadenceMs.size() + 1);  // never reallocated: pointers below
  if (cadenceMs.empty()) {
    // One step of endless length.
    steps.emplace_back();
    super_tone_tx_make_step(&steps.back(), f1, level, f2, level, 0, 0);
    root_ = &steps.back();
  } else {
    // An endless silent step of no length, nesting the elements in turn.
    steps.emplace_back();
    super_tone_tx_make_step(&steps.back(), 0, 0, 0, 0, 0, 0);
    super_tone_tx_step_t* previous = nullptr;
    for (size_t i = 0; i < cadenceMs.size(); ++i) {
      const int ms = std::min(cadenceMs[i], kMaxElementMs);
      if (ms <= 0) continue;
      steps.emplace_back();
      if (i % 2 == 0)
        super_tone_tx_make_step(&steps.back(), f1, level, f2, level, ms, 1);
      else
        super_tone_tx_make_step(&steps.back(), 0, 0, 0, 0, ms, 1);
      (previous ? previous->next : steps.front().nest) = &steps.back();
      previous = &steps.back();
    }
    if (!previous) return;  // no element: silence
    root_ = &steps.front();
  }
  Reset();
}

ToneGenerator ToneGenerator::Sine(double frequencyHz, double levelDbfs) {
  return ToneGenerator(std::vector<double>{frequencyHz}, {}, levelDbfs);
}

void ToneGenerator::Reset() {
  if (root_) super_tone_tx_init(&state_, root_);
}

void ToneGenerator::Generate(std::span<int16_t> out) {
  if (!root_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  // The tree is endless, so every sample asked for is written.
  size_t done = 0;
  while (done < out.size()) {
    const int n = super_tone_tx(&state_, out.data() + done, int(out.size() - done));
    if (n <= 0) {
      std::fill(out.begin() + done, out.end(), int16_t{0});
      break;
    }
    done += size_t(n);
  }
  if (doubled_)
    for (int16_t& sample : out) sample = Clip(2.0 * sample);
}

// ---------------------------------------------------------------------------

NoiseGenerator::NoiseGenerator(Color color, double levelDbfs, uint32_t seed)
    : color_(color), state_(SeedState(seed)) {
  if (color_ == Color::White) {
    noise_init_dbov(&awgn_, static_cast<int>(state_), DbovForDbfs(levelDbfs), NOISE_CLASS_AWGN, kAwgnQuality);
    return;
  }
  // Measure the filter's gain on a private stream, so the level is exact
  // for any seed without disturbing this generator's sequence.
  NoiseGenerator probe(Color::Pink, 0, seed ^ 0xA5A5A5A5u, Calibrated{});
  double b0 = 0, b1 = 0, b2 = 0, sum = 0;
  constexpr int kCalibrationSamples = 1 << 16;
  for (int i = 0; i < kCalibrationSamples; ++i) {
    double w = probe.Gaussian();
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    double p = b0 + b1 + b2 + w * 0.1848;
    sum += p * p;
  }
  scale_ = RmsForDbfs(levelDbfs) / std::sqrt(sum / kCalibrationSamples);
}

NoiseGenerator::NoiseGenerator(Color color, double, uint32_t seed, Calibrated)
    : color_(color), state_(SeedState(seed)) {}

double NoiseGenerator::Gaussian() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  double u1 = (XorShift(&state_) + 1.0) / 4294967297.0;
  double u2 = XorShift(&state_) / 4294967296.0;
  double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(kTwoPi * u2);
  haveSpare_ = true;
  return r * std::cos(kTwoPi * u2);
}

void NoiseGenerator::Generate(std::span<int16_t> out) {
  if (color_ == Color::White) {
    for (int16_t& sample : out) sample = noise(&awgn_);
    return;
  }
  for (int16_t& sample : out) {
    double w = Gaussian();
    b_[0] = 0.99765 * b_[0] + w * 0.0990460;
    b_[1] = 0.96300 * b_[1] + w * 0.2965164;
    b_[2] = 0.57000 * b_[2] + w * 1.0526913;
    sample = Clip((b_[0] + b_[1] + b_[2] + w * 0.1848) * scale_);
  }
}

// ---------------------------------------------------------------------------

namespace {

// Syllables and pauses of the speech-like signal, in ms.
constexpr int kMinSyllableMs = 120;
constexpr int kMaxSyllableMs = 300;
constexpr int kMinGapMs = 30;        // between syllables of a word
constexpr int kMaxGapMs = 80;
constexpr int kMinWordPauseMs = 100; // between words
constexpr int kMaxWordPauseMs = 250;

// Band-pass biquad (RBJ, constant 0 dB peak gain) at f Hz with bandwidth bw.
void BandPass(double f, double bw, double c[5]) {
  double w0 = kTwoPi * f / kSampleRateHz;
  double q = f / bw;
  double alpha = std::sin(w0) / (2 * q);
  double a0 = 1 + alpha;
  c[0] = alpha / a0;
  c[1] = 0;
  c[2] = -alpha / a0;
  c[3] = -2 * std::cos(w0) / a0;
  c[4] = (1 - alpha) / a0;
}

double Biquad(const double c[5], double z[2], double x) {
  // Transposed direct form II.
  double y = c[0] * x + z[0];
  z[0] = c[1] * x - c[3] * y + z[1];
  z[1] = c[2] * x - c[4] * y;
  return y;
}

}  // namespace

SpeechLikeGenerator::SpeechLikeGenerator(double levelDbfs, uint32_t seed,
                                         int maxPauseMs)
    : levelScale_(RmsForDbfs(levelDbfs)),
      maxPauseMs_(std::max(maxPauseMs, kMaxWordPauseMs)),
      state_(SeedState(seed)) {
  NextSegment();
}

uint32_t SpeechLikeGenerator::Next() { return XorShift(&state_); }

double SpeechLikeGenerator::Uniform(double lo, double hi) {
  return lo + (hi - lo) * (Next() / 4294967296.0);
}

void SpeechLikeGenerator::NextSegment() {
  position_ = 0;
  if (voiced_) {
    // After a syllable: a gap inside the word, a pause between words, or a
    // longer pause between phrases.
    voiced_ = false;
    int ms;
    if (syllablesLeftInWord_ > 0) {
      ms = static_cast<int>(Uniform(kMinGapMs, kMaxGapMs));
    } else if (wordsLeftInPhrase_ > 0) {
      ms = static_cast<int>(Uniform(kMinWordPauseMs, kMaxWordPauseMs));
    } else {
      ms = static_cast<int>(Uniform(kMaxWordPauseMs, maxPauseMs_));
    }
    segmentSamples_ = int64_t{ms} * kSampleRateHz / 1000;
    return;
  }
  if (syllablesLeftInWord_ == 0) {
    if (wordsLeftInPhrase_ == 0) wordsLeftInPhrase_ = 2 + Next() % 6;
    --wordsLeftInPhrase_;
    syllablesLeftInWord_ = 1 + Next() % 3;
  }
  --syllablesLeftInWord_;
  voiced_ = true;
  segmentSamples_ = int64_t(Uniform(kMinSyllableMs, kMaxSyllableMs)) * kSampleRateHz / 1000;
  double pitch = Uniform(90, 250);
  pitchStartHz_ = pitch;
  pitchEndHz_ = pitch * Uniform(0.8, 1.2);
  noiseMix_ = Uniform(0.05, 0.5);
  BandPass(Uniform(300, 900), 120, f1_);
  BandPass(Uniform(900, 2500), 200, f2_);
  // The whole syllable at once: source through the resonators, scaled so
  // that its RMS before the envelope is the level, then the envelope.
  syllable_.resize(size_t(segmentSamples_));
  double sum = 0;
  for (int64_t i = 0; i < segmentSamples_; ++i) {
    double t = static_cast<double>(i) / segmentSamples_;
    double pitch = pitchStartHz_ + (pitchEndHz_ - pitchStartHz_) * t;
    phase_ += pitch / kSampleRateHz;
    if (phase_ >= 1.0) phase_ -= 1.0;
    double source = 2.0 * phase_ - 1.0;  // sawtooth: every harmonic
    double noise = Uniform(-1.0, 1.0);
    double excitation = (1.0 - noiseMix_) * source + noiseMix_ * noise;
    double shaped = Biquad(f1_, z1_, excitation) + 0.6 * Biquad(f2_, z2_, excitation);
    syllable_[size_t(i)] = shaped;
    sum += shaped * shaped;
  }
  double scale = sum > 0 ? levelScale_ / std::sqrt(sum / double(segmentSamples_)) : 0;
  for (int64_t i = 0; i < segmentSamples_; ++i) {
    double t = static_cast<double>(i) / segmentSamples_;
    double envelope = 0.5 - 0.5 * std::cos(kTwoPi * t);  // raised cosine
    syllable_[size_t(i)] *= scale * envelope;
  }
}

void SpeechLikeGenerator::Generate(std::span<int16_t> out) {
  for (int16_t& sample : out) {
    while (position_ >= segmentSamples_) NextSegment();
    sample = voiced_ ? Clip(syllable_[size_t(position_)]) : 0;
    ++position_;
  }
}

void SilenceGenerator::Generate(std::span<int16_t> out) {
  std::fill(out.begin(), out.end(), int16_t{0});
}

}  // namespace norvakctl
