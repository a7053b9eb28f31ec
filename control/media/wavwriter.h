// wavwriter.h - a plain WAV file writer for tools and tests.
//
// What it does:
//   Writes 16-bit PCM mono WAV files (RIFF, 44-byte header), 8 kHz unless told
//   otherwise. The header is completed when the writer is closed; for
//   recordings that must survive a crash use messagestore.h instead.
//
// How it works:
//   stdio with a placeholder header, samples appended little-endian, sizes
//   patched on Close().
//
// Thread-safety: one writer per thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "control/dsp/audioformat.h"

namespace norvakctl {

/// Size of the canonical WAV header that every writer here produces.
inline constexpr int kWavHeaderBytes = 44;

/// The canonical 44-byte header of a 16-bit PCM mono WAV file holding
/// dataBytes of samples.
void MakeWavHeader(uint32_t dataBytes, int sampleRateHz,
                   uint8_t out[kWavHeaderBytes]);

class WavWriter {
 public:
  /// Creates (or truncates) the file. Null with *error on failure.
  static std::unique_ptr<WavWriter> Create(const std::string& path,
                                           std::string* error,
                                           int sampleRateHz = kSampleRateHz);
  /// Closes the file if still open (errors then go unreported).
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  /// Appends samples. False on a write error.
  bool Write(std::span<const int16_t> samples);
  /// Completes the header and closes the file. False on an error.
  bool Close(std::string* error = nullptr);
  /// Samples written so far.
  int64_t Samples() const { return samples_; }

 private:
  WavWriter(std::FILE* file, std::string path, int sampleRateHz);
  std::FILE* file_;
  std::string path_;
  int sampleRateHz_;
  int64_t samples_ = 0;
  bool failed_ = false;
};

/// Writes a whole file in one call: into a new file beside the path, renamed
/// over it, so an existing file at the path (and any other name it has) is
/// replaced, not overwritten.
bool WriteWavFile(const std::string& path, std::span<const int16_t> samples,
                  std::string* error, int sampleRateHz = kSampleRateHz);

}  // namespace norvakctl
