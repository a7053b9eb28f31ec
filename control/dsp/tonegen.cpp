// tonegen.cpp - see tonegen.h.
#include "control/dsp/tonegen.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

ToneGenerator::ToneGenerator(const ToneSpec& tone, double levelDbfs) {
  for (int f : tone.frequenciesHz) frequenciesHz_.push_back(f);
  for (const CadenceElement& e : tone.cadence)
    cadenceSamples_.push_back(e.NominalMs() * kSampleRateHz / 1000);
  phases_.assign(frequenciesHz_.size(), 0.0);
  double perComponentDbfs = levelDbfs - 10.0 * std::log10(std::max<size_t>(1, frequenciesHz_.size()));
  amplitude_ = SineAmplitudeForDbfs(perComponentDbfs);
}

ToneGenerator::ToneGenerator(std::vector<double> frequenciesHz,
                             std::vector<int> cadenceMs, double levelDbfs)
    : frequenciesHz_(std::move(frequenciesHz)) {
  for (int ms : cadenceMs) cadenceSamples_.push_back(int64_t{ms} * kSampleRateHz / 1000);
  phases_.assign(frequenciesHz_.size(), 0.0);
  double perComponentDbfs = levelDbfs - 10.0 * std::log10(std::max<size_t>(1, frequenciesHz_.size()));
  amplitude_ = SineAmplitudeForDbfs(perComponentDbfs);
}

ToneGenerator ToneGenerator::Sine(double frequencyHz, double levelDbfs) {
  return ToneGenerator(std::vector<double>{frequencyHz}, {}, levelDbfs);
}

void ToneGenerator::Reset() {
  std::fill(phases_.begin(), phases_.end(), 0.0);
  element_ = 0;
  inElement_ = 0;
}

void ToneGenerator::Generate(std::span<int16_t> out) {
  for (int16_t& sample : out) {
    bool on = true;
    if (!cadenceSamples_.empty()) {
      while (inElement_ >= cadenceSamples_[element_]) {
        inElement_ = 0;
        element_ = (element_ + 1) % cadenceSamples_.size();
      }
      on = element_ % 2 == 0;
      ++inElement_;
    }
    double v = 0;
    for (size_t i = 0; i < frequenciesHz_.size(); ++i) {
      if (on) v += std::sin(phases_[i]);
      // The phase runs on during the off elements, like a real exchange's
      // oscillator gated on and off.
      phases_[i] += kTwoPi * frequenciesHz_[i] / kSampleRateHz;
      if (phases_[i] >= kTwoPi) phases_[i] -= kTwoPi;
    }
    sample = Clip(v * amplitude_);
  }
}

// ---------------------------------------------------------------------------

NoiseGenerator::NoiseGenerator(Color color, double levelDbfs, uint32_t seed)
    : color_(color), state_(SeedState(seed)) {
  double rms = RmsForDbfs(levelDbfs);
  if (color_ == Color::White) {
    scale_ = rms;  // unit-variance Gaussian
  } else {
    // Measure the filter's gain on a private stream, so the level is exact
    // for any seed without disturbing this generator's sequence.
    NoiseGenerator probe(Color::White, 0, seed ^ 0xA5A5A5A5u);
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
    scale_ = rms / std::sqrt(sum / kCalibrationSamples);
  }
}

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
  for (int16_t& sample : out) {
    double w = Gaussian();
    if (color_ == Color::White) {
      sample = Clip(w * scale_);
      continue;
    }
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
