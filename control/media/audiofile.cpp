// audiofile.cpp - see audiofile.h.
#include "control/media/audiofile.h"

#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "control/dsp/audioformat.h"

namespace norvakctl {

namespace {

// speexdsp resampler quality: 0 (fast) .. 10 (best); 5 is its own default for
// "desktop" use and far beyond what an 8 kHz phone line can show.
constexpr int kResamplerQuality = 5;
// Frames decoded per libsndfile call.
constexpr int kDecodeFrames = 1024;

// Full scale maps unevenly: 1.0 scales to 32768 and is clipped to 32767, while -1.0 gives exactly
// -32768. The clip comes before the cast because the resampler can overshoot its input's range,
// and casting a float that does not fit int16_t is undefined.
int16_t ToPcm16(float v) {
  float s = std::round(v * 32768.0f);
  if (s > 32767.0f) return 32767;
  if (s < -32768.0f) return -32768;
  return static_cast<int16_t>(s);
}

// A decoded sample within full scale.  Floating-point files may hold any
// value: beyond full scale it is clipped here, before the resampler (whose
// filter would turn an infinity into NaN), and a NaN is taken as silence.
float FullScale(float v) {
  // Tested first because std::clamp would hand a NaN back: its comparisons with a NaN are all
  // false.
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, -1.0f, 1.0f);
}

}  // namespace

// Samples move from decoded through mono to output, and each stage is refilled only when the next
// one has run dry. The start indexes mark what is already used up, so a partly read block needs no
// shifting.
struct AudioFileReader::Impl {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  SpeexResamplerState* resampler = nullptr;
  std::vector<float> decoded;   // interleaved frames from libsndfile
  std::vector<float> mono;      // downmixed input not yet resampled
  size_t monoStart = 0;
  std::vector<float> output;    // 8 kHz samples not yet delivered
  size_t outputStart = 0;
  bool sourceEnded = false;
  bool drained = false;

  // Both pointers stay null until Open() sets them, so a half-built Impl can be dropped at any of
  // its failure returns.
  ~Impl() {
    if (resampler) speex_resampler_destroy(resampler);
    if (file) sf_close(file);
  }

  // Decodes the next block into `mono`. False at the end of the file.
  bool Decode() {
    if (sourceEnded) return false;
    decoded.resize(size_t(kDecodeFrames) * info.channels);
    sf_count_t got = sf_readf_float(file, decoded.data(), kDecodeFrames);
    // A read error ends the file in the same way as its real end, and sourceEnded keeps libsndfile
    // from being asked again.
    if (got <= 0) {
      sourceEnded = true;
      return false;
    }
    // Input the resampler did not take stays at the front, and the new block is appended behind
    // it.
    mono.erase(mono.begin(), mono.begin() + monoStart);
    monoStart = 0;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0;
      // Each channel is clipped before the sum, so the average stays within full scale: a stereo
      // frame of 5.0 and 0.0 gives 0.5.
      for (int c = 0; c < info.channels; ++c) sum += FullScale(decoded[size_t(i) * info.channels + c]);
      mono.push_back(sum / info.channels);
    }
    return true;
  }

  // Refills `output`. False when nothing more will come.
  bool Refill() {
    output.clear();
    outputStart = 0;
    // Without a resampler the source is already at 8 kHz, and the mono samples pass on unchanged.
    if (!resampler) {
      if (monoStart >= mono.size() && !Decode()) return false;
      output.assign(mono.begin() + monoStart, mono.end());
      monoStart = mono.size();
      return true;
    }
    // One block may yield no output while the resampler's filter is still filling, so decoding
    // goes on until there is some or the file ends.
    while (output.empty()) {
      if (monoStart >= mono.size() && !Decode()) {
        if (drained) return false;
        // Push the resampler's delay out with zeros, then stop.
        drained = true;
        int latency = speex_resampler_get_input_latency(resampler);
        std::vector<float> zeros(size_t(latency), 0.0f);
        spx_uint32_t in = zeros.size();
        // Room for the converted zeros plus rounding: 240 zeros at 48 kHz need 40 samples, so 42
        // are reserved. The call then sets out to the count really written.
        spx_uint32_t out = in * kSampleRateHz / info.samplerate + 2;
        output.resize(out);
        speex_resampler_process_float(resampler, 0, zeros.data(), &in, output.data(), &out);
        output.resize(out);
        // Only the part that belongs to the file's duration.
        int64_t expected = static_cast<int64_t>(
            std::llround(double(info.frames) * kSampleRateHz / info.samplerate));
        // Earlier output has all been delivered when Refill runs, so delivered plus this tail is
        // the whole total. With 44100 frames at 44.1 kHz, 8000 are expected; 7990 delivered and a
        // tail of 15 leave 5 to cut.
        int64_t extra = delivered + int64_t(output.size()) - expected;
        if (extra > 0) output.resize(size_t(std::max<int64_t>(0, int64_t(output.size()) - extra)));
        return !output.empty();
      }
      spx_uint32_t in = mono.size() - monoStart;
      spx_uint32_t out = in * kSampleRateHz / info.samplerate + 16;
      output.resize(out);
      // On return in holds the samples consumed and out those produced. 1024 samples at 44.1 kHz
      // get room for 185 + 16.
      speex_resampler_process_float(resampler, 0, mono.data() + monoStart, &in, output.data(), &out);
      monoStart += in;
      output.resize(out);
    }
    return true;
  }

  // Samples handed out by Read(), which Refill() needs to trim the tail.
  int64_t delivered = 0;
};

AudioFileReader::AudioFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
AudioFileReader::~AudioFileReader() = default;

std::unique_ptr<AudioFileReader> AudioFileReader::Open(const std::string& path,
                                                       std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);
  if (!impl->file) {
    if (error) *error = path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  // Comes before the other checks; later code divides by both values.
  if (impl->info.channels < 1 || impl->info.samplerate < 1) {
    if (error) *error = path + ": no audio channels";
    return nullptr;
  }
  const SF_INFO& in = impl->info;
  if (in.samplerate < kMinSourceRateHz || in.samplerate > kMaxSourceRateHz) {
    if (error)
      *error = path + ": sample rate " + std::to_string(in.samplerate) + " Hz is outside " +
               std::to_string(kMinSourceRateHz) + ".." + std::to_string(kMaxSourceRateHz) + " Hz";
    return nullptr;
  }
  // Both limits count: 3 channels at 384 kHz pass the channel limit but make 1152000 samples a
  // second and are refused.
  if (in.channels > kMaxSourceChannels ||
      int64_t(in.samplerate) * in.channels > kMaxSourceSamplesPerSecond) {
    if (error)
      *error = path + ": " + std::to_string(in.channels) + " channels at " +
               std::to_string(in.samplerate) + " Hz cost too much to decode (at most " +
               std::to_string(kMaxSourceChannels) + " channels and " +
               std::to_string(kMaxSourceSamplesPerSecond) + " samples per second)";
    return nullptr;
  }
  if (impl->info.samplerate != kSampleRateHz) {
    int err = 0;
    // One channel is enough, since Decode() mixes down first.
    impl->resampler = speex_resampler_init(1, impl->info.samplerate, kSampleRateHz,
                                           kResamplerQuality, &err);
    if (!impl->resampler) {
      if (error) *error = path + ": " + speex_resampler_strerror(err);
      return nullptr;
    }
    // Drops the filter's leading delay, so the first sample lines up with the start of the file;
    // Refill() pushes out the matching tail.
    speex_resampler_skip_zeros(impl->resampler);
  }
  return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(impl)));
}

size_t AudioFileReader::Read(std::span<int16_t> out) {
  Impl& d = *impl_;
  size_t written = 0;
  while (written < out.size()) {
    if (d.outputStart >= d.output.size() && !d.Refill()) break;
    size_t n = std::min(out.size() - written, d.output.size() - d.outputStart);
    for (size_t i = 0; i < n; ++i) out[written + i] = ToPcm16(d.output[d.outputStart + i]);
    d.outputStart += n;
    written += n;
    d.delivered += int64_t(n);
  }
  return written;
}

// The end is noticed only when a decode finds nothing more. At 8 kHz, a read that takes exactly
// the last sample still leaves this false until the next Read() returns 0.
bool AudioFileReader::AtEnd() const {
  const Impl& d = *impl_;
  return d.sourceEnded && d.monoStart >= d.mono.size() && d.outputStart >= d.output.size() &&
         (!d.resampler || d.drained);
}

int AudioFileReader::SourceRateHz() const { return impl_->info.samplerate; }
int AudioFileReader::SourceChannels() const { return impl_->info.channels; }
int64_t AudioFileReader::SourceFrames() const { return impl_->info.frames; }

std::string AudioFileReader::FormatName() const {
  SF_FORMAT_INFO fi{};
  fi.format = impl_->info.format & SF_FORMAT_SUBMASK;
  std::string sub = sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof(fi)) == 0 && fi.name ? fi.name : "?";
  SF_FORMAT_INFO major{};
  major.format = impl_->info.format & SF_FORMAT_TYPEMASK;
  std::string container = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof(major)) == 0 && major.name ? major.name : "?";
  return container + ", " + sub;
}

double AudioFileReader::DurationSeconds() const {
  return double(impl_->info.frames) / impl_->info.samplerate;
}

// The vector is cleared only after the file has opened, so a failed open leaves its contents
// alone.
bool ReadAudioFile(const std::string& path, std::vector<int16_t>* samples,
                   std::string* error) {
  auto reader = AudioFileReader::Open(path, error);
  if (!reader) return false;
  samples->clear();
  int16_t block[4096];
  while (size_t n = reader->Read(block)) samples->insert(samples->end(), block, block + n);
  return true;
}

}  // namespace norvakctl
