// wavwriter.cpp - see wavwriter.h.
#include "control/media/wavwriter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace norvakctl {

namespace {

// Writes 16-bit mono PCM WAV files with explicit little-endian bytes, whatever the host's byte
// order. A writer starts with a header that declares no data, appends samples while counting them,
// and puts the real size into the header only on closing. The whole-file function at the end runs
// that sequence on a temporary file, then renames it into place.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// The RIFF size leaves out its own first 8 bytes, hence 36 plus the data: 800 samples give 1600
// data bytes and a RIFF size of 1636.
void MakeWavHeader(uint32_t dataBytes, int sampleRateHz, uint8_t out[kWavHeaderBytes]) {
  std::memcpy(out, "RIFF", 4);
  Put32(out + 4, 36 + dataBytes);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  Put32(out + 16, 16);                          // fmt chunk size
  Put16(out + 20, 1);                           // PCM
  Put16(out + 22, 1);                           // mono
  Put32(out + 24, uint32_t(sampleRateHz));
  Put32(out + 28, uint32_t(sampleRateHz) * 2);  // bytes per second
  Put16(out + 32, 2);                           // block align
  Put16(out + 34, 16);                          // bits per sample
  std::memcpy(out + 36, "data", 4);
  Put32(out + 40, dataBytes);
}

WavWriter::WavWriter(std::FILE* file, std::string path, int sampleRateHz)
    : file_(file), path_(std::move(path)), sampleRateHz_(sampleRateHz) {}

// Closing here still completes the header when the caller never called Close(), but a failure goes
// unreported.
WavWriter::~WavWriter() {
  if (file_) Close();
}

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, std::string* error,
                                             int sampleRateHz) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  uint8_t header[kWavHeaderBytes];
  // Reserves the header's space so samples land after it; Close() overwrites these same bytes.
  MakeWavHeader(0, sampleRateHz, header);
  if (std::fwrite(header, 1, sizeof header, f) != sizeof header) {
    if (error) *error = path + ": " + std::strerror(errno);
    std::fclose(f);
    return nullptr;
  }
  return std::unique_ptr<WavWriter>(new WavWriter(f, path, sampleRateHz));
}

bool WavWriter::Write(std::span<const int16_t> samples) {
  // A failed write is final: later calls are refused, since a partial block may already be in the
  // file.
  if (!file_ || failed_) return false;
  if (samples.empty()) return true;  // nothing to write (and no null buffer for fwrite)
  std::vector<uint8_t> bytes(samples.size() * 2);
  // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
  for (size_t i = 0; i < samples.size(); ++i) Put16(&bytes[2 * i], uint16_t(samples[i]));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    failed_ = true;
    return false;
  }
  samples_ += int64_t(samples.size());
  return true;
}

bool WavWriter::Close(std::string* error) {
  // A repeated call touches nothing and returns the first outcome again.
  if (!file_) return !failed_;
  uint8_t header[kWavHeaderBytes];
  MakeWavHeader(uint32_t(samples_ * 2), sampleRateHz_, header);
  bool ok = !failed_ && std::fseek(file_, 0, SEEK_SET) == 0 &&
            std::fwrite(header, 1, sizeof header, file_) == sizeof header;
  // fclose comes first in the expression so the file is released even after an error; it also
  // flushes buffered data, so a full disk may show only here.
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (!ok) {
    failed_ = true;
    if (error) *error = path_ + ": write failed";
  }
  return ok;
}

bool WriteWavFile(const std::string& path, std::span<const int16_t> samples,
                  std::string* error, int sampleRateHz) {
  // Written beside the path and renamed over it: a file that the path shares
  // with another name (a message is a hard link to its archive file) is
  // replaced, never overwritten, and the path never holds half a file.
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/a/x.wav" this gives "/a/.x.wav.<pid>.0.part": same folder, so the rename stays on one
  // file system, and pid plus counter keep concurrent calls apart.
  const std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + name + "." +
                           std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".part";
  auto w = WavWriter::Create(temp, error, sampleRateHz);
  if (!w) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!w->Write(samples) || !w->Close(error)) {
    if (error) *error = path + ": write failed";
    ::unlink(temp.c_str());
    return false;
  }
  // Reached only once the temporary file is complete and closed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace norvakctl
