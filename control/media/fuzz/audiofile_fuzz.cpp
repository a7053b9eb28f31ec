// Fuzzes the audio file reader (audiofile.h) with the input as the file
// (written to a temporary file on tmpfs where there is one, as the reader
// opens paths).  Beyond "no crash" it checks that only files within the
// documented limits (rate, channels, samples a second) are opened, that the reader delivers about the file's duration at 8 kHz
// (never more than its frames ask for), that the samples do not depend on
// the size of the reads, that the end stays the end, and that a refusal
// names the file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/media/audiofile.h"
#include "tests/fuzz/fuzz_check.h"

using namespace norvakctl;

namespace {

std::string gDir;
std::string gFile;

// The most line audio read from one input (a minute); the rest of a longer
// file is left unread.
constexpr std::size_t kMaxSamplesPerInput = std::size_t(kSampleRateHz) * 60;

// Reads up to kMaxSamplesPerInput samples in reads of `block` samples.
std::vector<int16_t> ReadAll(AudioFileReader& reader, std::size_t block, bool* ended) {
  std::vector<int16_t> all;
  std::vector<int16_t> buf(block);
  *ended = false;
  while (all.size() < kMaxSamplesPerInput) {
    std::size_t n = reader.Read(buf);
    FUZZ_CHECK(n <= block, "read %zu samples into %zu", n, block);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (n < block) {
      *ended = true;
      break;
    }
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/audiofile_fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  gDir = tmpl;
  gFile = gDir + "/input.wav";
  std::atexit([] {
    std::remove(gFile.c_str());
    rmdir(gDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string error;
  auto reader = AudioFileReader::Open(gFile, &error);
  if (!reader) {
    FUZZ_CHECK(error.rfind(gFile + ": ", 0) == 0 && error.size() > gFile.size() + 2, "error '%s'", error.c_str());
    return 0;
  }
  // Only what costs in proportion to the audio it gives is opened.
  const int rate = reader->SourceRateHz(), channels = reader->SourceChannels();
  FUZZ_CHECK(rate >= kMinSourceRateHz && rate <= kMaxSourceRateHz, "rate %d Hz opened", rate);
  FUZZ_CHECK(channels >= 1 && channels <= kMaxSourceChannels, "%d channels opened", channels);
  FUZZ_CHECK(std::int64_t(rate) * channels <= kMaxSourceSamplesPerSecond, "%d channels at %d Hz opened", channels,
             rate);
  FUZZ_CHECK(reader->SourceFrames() >= 0, "%lld frames", static_cast<long long>(reader->SourceFrames()));
  FUZZ_CHECK(!reader->FormatName().empty(), "no format name");
  double seconds = reader->DurationSeconds();
  FUZZ_CHECK(std::isfinite(seconds) && seconds >= 0, "duration %g s", seconds);

  bool ended = false;
  std::vector<int16_t> big = ReadAll(*reader, 4096, &ended);
  // The 8 kHz length of the file's frames, rounded, is all there is.
  double expected = double(reader->SourceFrames()) * kSampleRateHz / reader->SourceRateHz();
  FUZZ_CHECK(double(big.size()) <= std::ceil(expected) + 1, "%zu samples from %lld frames at %d Hz (%.1f expected)",
             big.size(), static_cast<long long>(reader->SourceFrames()), reader->SourceRateHz(), expected);
  if (ended) {
    FUZZ_CHECK(reader->AtEnd(), "short read but not at the end");
    int16_t more[160];
    FUZZ_CHECK(reader->Read(more) == 0, "samples after the end");
  }

  // The same samples in reads of a 20 ms frame.
  auto again = AudioFileReader::Open(gFile, &error);
  FUZZ_CHECK(again != nullptr, "opened once, then refused: %s", error.c_str());
  bool endedAgain = false;
  std::vector<int16_t> small = ReadAll(*again, kFrameSamples, &endedAgain);
  std::size_t common = std::min(big.size(), small.size());
  FUZZ_CHECK(std::equal(big.begin(), big.begin() + common, small.begin()), "samples depend on the read size");
  if (ended && endedAgain) FUZZ_CHECK(big.size() == small.size(), "%zu samples, then %zu", big.size(), small.size());
  return 0;
}
