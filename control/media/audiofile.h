// audiofile.h - reading audio files as line audio.
//
// What it does:
//   Opens an audio file - WAV (PCM 8/16/24/32-bit, float, mu-law, A-law, IMA
//   ADPCM...), or any other container that libsndfile reads - at any sampling
//   rate and with any number of channels, and delivers it as line audio:
//   8 kHz, 16-bit signed, mono. A missing file, a file that is not audio or
//   that libsndfile cannot decode fails to open with an error text.
//
//   Open() is the one verdict on a file for everything that plays or sends
//   one (PlayFile, the line channel's CHECK and CALL): a file whose decoding
//   would cost out of proportion to the audio it gives is refused there,
//   with a text that says why. The resampler's work per output sample grows
//   with the source rate (its filter gets longer as the ratio grows, so a
//   file's cost grows with the square of its rate) and the downmix's with
//   the channels: rates outside kMinSourceRateHz..kMaxSourceRateHz and more
//   than kMaxSourceChannels channels or kMaxSourceSamplesPerSecond samples
//   per second over all channels are refused.
//
// How it works:
//   libsndfile decodes to float frames (sf_readf_float); channels are mixed
//   down by averaging; speexdsp's resampler (quality 5, float) converts the
//   rate when it is not 8 kHz; samples are rounded and clipped to 16 bits.
//   At the end of the file the resampler is drained, so no tail is lost.
//
// Thread-safety: one reader per thread; readers are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvakctl {

/// Source rates that are read; anything else is refused.
inline constexpr int kMinSourceRateHz = 1000;
inline constexpr int kMaxSourceRateHz = 384000;
/// Channels that are mixed down; more are refused.
inline constexpr int kMaxSourceChannels = 32;
/// Samples per second over all channels (rate x channels): 8 channels at
/// 96 kHz or 2 at 384 kHz; more is refused.
inline constexpr int64_t kMaxSourceSamplesPerSecond = 768000;

class AudioFileReader {
 public:
  /// Opens the file. On failure returns null and sets *error (may be null)
  /// to a text naming the path and the reason.
  static std::unique_ptr<AudioFileReader> Open(const std::string& path,
                                               std::string* error);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  /// Fills `out` with the next 8 kHz mono samples; returns how many were
  /// written, less than out.size() only at the end of the file (0 once
  /// everything has been read). A read error ends the file early.
  size_t Read(std::span<int16_t> out);

  /// Whether the whole file has been delivered.
  bool AtEnd() const;

  /// The file as stored: sampling rate, channels, frames (samples per
  /// channel), and libsndfile's names of container and encoding, e.g.
  /// "WAV (Microsoft), U-Law".
  int SourceRateHz() const;
  int SourceChannels() const;
  int64_t SourceFrames() const;
  std::string FormatName() const;

  /// Duration of the file, in seconds.
  double DurationSeconds() const;

 private:
  struct Impl;
  explicit AudioFileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Reads a whole file as 8 kHz mono samples. False with *error on failure.
bool ReadAudioFile(const std::string& path, std::vector<int16_t>* samples,
                   std::string* error);

}  // namespace norvakctl
