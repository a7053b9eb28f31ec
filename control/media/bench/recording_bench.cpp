// recording_bench - what starting a recording and writing it cost.
//
//   control_recording_bench [--files 0,100000] [--starts 200] [--dir DIR]
//                           [--retention-files 10,100000] [--ends 200]
//
// 1. Recording start (MessageRecorder::Start, with the previous message at
//    the path, as every call after the first has it) against an archive that
//    already holds 0 .. N files; each start's time, min/median/max in ms.
// 2. Writing one second (8000 samples) into the message and archive files
//    as the store does (the samples, then the header that counts them),
//    against the bare pwrite of the samples and a 40-byte header rewrite
//    (per second and file, min/median/max in microseconds).
// 3. Retention at a recording's end (keep_messages = the archive's size: each
//    end adds a file and removes the oldest) against archives of 10 ..
//    100,000 files: from memory (ApplyKeptRetention, what the recording
//    writer does: the folder listed once) against a listing per end
//    (ApplyRetention); min/median/max in microseconds and the folder
//    listings made.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/media/archive.h"
#include "control/media/messagestore.h"
#include "control/media/wavwriter.h"

namespace fs = std::filesystem;
using namespace norvakctl;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double min, median, max;
};

Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

void FillArchive(const std::string& archive, int files) {
  fs::create_directories(archive);
  // Names of recordings of long ago, one a minute (none is the message's).
  for (int i = 0; i < files; ++i) {
    auto when = std::chrono::system_clock::from_time_t(946684800) + std::chrono::minutes(i);
    std::string path = archive + "/" + ArchiveFileName(when, 1 + i % 8);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {0, 100000};
  std::vector<int> retentionCounts = {10, 100000};
  int starts = 200, ends = 200;
  std::string base = fs::temp_directory_path() / ("recording_bench." + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) counts = ParseList(argv[++i]);
    else if (a == "--starts" && i + 1 < argc) starts = std::max(1, std::atoi(argv[++i]));
    else if (a == "--retention-files" && i + 1 < argc) retentionCounts = ParseList(argv[++i]);
    else if (a == "--ends" && i + 1 < argc) ends = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) base = std::string(argv[++i]) + "/recording_bench." + std::to_string(::getpid());
    else {
      std::fprintf(stderr,
                   "usage: %s [--files 0,100000] [--starts 200] [--dir DIR] [--retention-files 10,100000] [--ends 200]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<int16_t> second(kSamplesPerSecond);
  for (size_t i = 0; i < second.size(); ++i) second[i] = int16_t((i * 37) % 2000 - 1000);

  std::printf("recording start (previous message at the path), %d starts each\n", starts);
  std::printf("%12s %10s %10s %10s\n", "archive", "min ms", "median ms", "max ms");
  for (int files : counts) {
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string message = base + "/gravacao.wav";
    const std::string archive = base + "/gravacao_arquivo";
    FillArchive(archive, files);
    std::vector<double> ms;
    auto when = std::chrono::system_clock::now();
    for (int i = 0; i < starts; ++i) {
      MessageRecorder r;
      auto t0 = Clock::now();
      if (!r.Start(message, archive, 1, when + std::chrono::seconds(i), nullptr)) {
        std::fprintf(stderr, "start failed\n");
        return 1;
      }
      ms.push_back(Ms(Clock::now() - t0));
      r.Write(second);
      r.Finish();
    }
    Figures f = Summarise(ms);
    std::printf("%12d %10.3f %10.3f %10.3f\n", files, f.min, f.median, f.max);
  }

  // One second into a file: the store (per file) against pwrite + a 40-byte
  // header rewrite.
  const int seconds = 600;
  fs::remove_all(base);
  fs::create_directories(base);
  std::vector<double> lib, raw;
  {
    MessageRecorder r;
    if (!r.Start(base + "/m.wav", base + "/a", 1, std::chrono::system_clock::now(), nullptr)) return 1;
    for (int i = 0; i < seconds; ++i) {
      auto t0 = Clock::now();
      r.Write(second);
      lib.push_back(Us(Clock::now() - t0) / 2);  // two files
    }
    r.Finish();
  }
  {
    int fd = ::open((base + "/raw.wav").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint8_t header[kWavHeaderBytes];
    MakeWavHeader(0, kSampleRateHz, header);
    if (::pwrite(fd, header, sizeof header, 0) != ssize_t(sizeof header)) return 1;
    uint64_t bytes = 0;
    for (int i = 0; i < seconds; ++i) {
      auto t0 = Clock::now();
      bool ok = ::pwrite(fd, second.data(), second.size() * 2, off_t(kWavHeaderBytes + bytes)) ==
                ssize_t(second.size() * 2);
      bytes += second.size() * 2;
      MakeWavHeader(uint32_t(bytes), kSampleRateHz, header);
      ok = ok && ::pwrite(fd, header + 4, kWavHeaderBytes - 4, 4) == ssize_t(kWavHeaderBytes - 4);
      raw.push_back(Us(Clock::now() - t0));
      if (!ok) return 1;
    }
    ::close(fd);
  }
  Figures l = Summarise(lib), w = Summarise(raw);
  std::printf("\none second written, per file (%d seconds)\n", seconds);
  std::printf("%-34s %10s %10s %10s\n", "", "min us", "median us", "max us");
  std::printf("%-34s %10.1f %10.1f %10.1f\n", "the store (samples, header)", l.min, l.median, l.max);
  std::printf("%-34s %10.1f %10.1f %10.1f\n", "pwrite + 40-byte header", w.min, w.median, w.max);

  // Retention at a recording's end.
  std::printf("\nretention at a recording's end (keep_messages = the archive's size), %d ends each\n", ends);
  std::printf("%12s %-22s %10s %10s %10s %9s\n", "archive", "", "min us", "median us", "max us", "listings");
  int folder = 0;
  for (int files : retentionCounts) {
    for (bool kept : {true, false}) {
      fs::remove_all(base);
      const std::string archive = base + "/arquivo" + std::to_string(folder++);  // a folder new to the process
      FillArchive(archive, files);
      const RetentionPolicy policy{files, 0};
      const long listingsBefore = ArchiveListings();
      const auto p0 = Clock::now();
      if (kept) PrimeRetention(archive);  // as the first recording's start does
      const double primeMs = Ms(Clock::now() - p0);
      std::vector<double> us;
      const int n = kept ? ends : std::max(1, std::min(ends, files > 10000 ? 20 : ends));
      for (int i = 0; i < n; ++i) {
        // The recording that ends: newer than all before it.
        auto when = std::chrono::system_clock::from_time_t(1893456000) + std::chrono::minutes(i);
        const std::string added = archive + "/" + ArchiveFileName(when, 1);
        int fd = ::open(added.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        std::string error;
        auto t0 = Clock::now();
        const auto removed = kept ? ApplyKeptRetention(archive, policy, when, added, &error)
                                  : ApplyRetention(archive, policy, when, &error);
        us.push_back(Us(Clock::now() - t0));
        if (removed.size() != 1 || !error.empty()) {
          std::fprintf(stderr, "retention removed %zu files: %s\n", removed.size(), error.c_str());
          return 1;
        }
      }
      Figures f = Summarise(us);
      std::printf("%12d %-22s %10.1f %10.1f %10.1f %9ld\n", files,
                  kept ? "from memory" : "a listing per end", f.min, f.median, f.max,
                  ArchiveListings() - listingsBefore);
      if (kept) std::printf("%12s %-22s %.1f ms (once, on the writer thread)\n", "", "the listing at start", primeMs);
    }
  }
  fs::remove_all(base);
  return 0;
}
