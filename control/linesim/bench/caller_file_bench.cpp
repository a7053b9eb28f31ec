// caller_file_bench - what a caller's large file costs the line channel.
//
// A WAV of SIZE MiB (a sparse file: its data reads as zeros; 1024 by
// default) is checked (CHECK) and placed (CALL) through the channel of
// running simulated boards, while a second client sends PING every
// millisecond. Printed per run: the time until CHECK's and CALL's replies,
// the longest wait of the second client's PING meanwhile, and how much the
// process's peak resident memory grew.
//
//   linesim_caller_file_bench [--mib SIZE] [--runs N]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/board/board.h"
#include "control/lines/sim/exchange.h"
#include "control/linesim/client.h"
#include "control/linesim/exchange_backend.h"
#include "control/linesim/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the whole channel in one process: it writes a WAV header, extends the file to full size,
// starts a board with a backend and a server on it, then times each run over two connections. The
// main thread sends CHECK, CALL and HANGUP on one while a second thread times PING on the other.
// Teardown goes in reverse, the server before the board.
class Outlet final : public norvakctl::EventOutlet {
 public:
  void Post(std::vector<norvakctl::BoardEvent>&&) override {}
  // Returns at once: Post drops the events, so none is left to wait for.
  void WaitDelivered(const std::atomic<bool>&) override {}
  void Wake() override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Linux counts ru_maxrss in KiB, hence the division. The peak never falls, so a later run shows
// only growth beyond what earlier runs reached.
long PeakMiB() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Low byte first, as WAV wants: 16000 (0x3E80) becomes 80 3E 00 00.
std::string Le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Le16(std::uint16_t v) { return std::string{char(v), char(v >> 8)}; }

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t mib = 1024;
  int runs = 3;
  // Options are read in pairs; a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/caller-file-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/data");
  fs::copy_file(LINESIM_CP_DEFAULT_CFG, dir + "/data/cp_default.cfg");
  const std::string wav = dir + "/caller.wav";
  // The cap keeps the size within the 32-bit data field and the mask keeps it even, for whole
  // 16-bit samples: 1024 MiB gives 1073741824 bytes, about 67109 s at 16000 bytes a second.
  const std::uint32_t bytes = std::min<std::uint64_t>(std::uint64_t(mib) << 20, 0xFFFFFFF0u) & ~1u;
  std::ofstream(wav, std::ios::binary) << "RIFF" + Le32(36 + bytes) + "WAVEfmt " + Le32(16) + Le16(1) + Le16(1) +
                                              Le32(8000) + Le32(16000) + Le16(2) + Le16(16) + "data" + Le32(bytes);
  // The stream above is a temporary, so the 44 header bytes are written and the file is closed
  // before this extends it.
  if (truncate(wav.c_str(), 44 + static_cast<off_t>(bytes)) != 0) return 1;

  norvakctl::BoardConfig cfg;
  cfg.boards = 1;
  cfg.portsPerBoard = 2;
  auto board = std::make_shared<norvakctl::Board>(cfg, dir + "/data", std::make_shared<Outlet>());
  std::string err;
  if (!board->Start(&err)) {
    std::fprintf(stderr, "boards: %s\n", err.c_str());
    return 1;
  }
  linesim::ExchangeLineBackend backend(norvakctl::ExchangeOf(board));
  auto server = linesim::StartLineServer(backend, dir + "/run/line.sock", &err);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", err.c_str());
    return 1;
  }
  std::printf("caller's file: %u MiB WAV (8 kHz 16-bit mono, %.0f s)\n", mib, bytes / 16000.0);
  std::printf("%-4s %12s %12s %16s %14s\n", "run", "CHECK ms", "CALL ms", "PING max ms", "peak +MiB");
  for (int run = 1; run <= runs; ++run) {
    auto a = linesim::LineConnection::Connect(server->SocketPath(), &err);
    auto b = linesim::LineConnection::Connect(server->SocketPath(), &err);
    if (!a || !b) return 1;
    std::atomic<bool> done{false};
    double pingMaxMs = 0;
    std::thread pinger([&] {
      std::string line;
      while (!done) {
        auto t0 = Clock::now();
        if (!b->SendLine("PING") || b->ReadLine(&line, 60000) != 1) break;
        pingMaxMs = std::max(pingMaxMs, Ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const long before = PeakMiB();
    std::string line;
    auto t0 = Clock::now();
    a->SendLine("CHECK port=1 audio=file file=" + wav);
    a->ReadLine(&line, 120000);
    const double checkMs = Ms(Clock::now() - t0);
    t0 = Clock::now();
    // With end=talk the caller does not hang up by itself; the HANGUP below ends the call.
    a->SendLine("CALL port=1 audio=file end=talk file=" + wav);
    a->ReadLine(&line, 120000);
    const double callMs = Ms(Clock::now() - t0);
    const long grown = PeakMiB() - before;
    done = true;
    // pingMaxMs is a plain double written by the other thread, so it may be read only after this
    // join.
    pinger.join();
    std::printf("%-4d %12.2f %12.2f %16.2f %14ld   (%s)\n", run, checkMs, callMs, pingMaxMs, grown, line.c_str());
    a->SendLine("HANGUP " + line.substr(3));
    // Waits for END so that the next run's CALL does not meet this call still on port 1.
    while (a->ReadLine(&line, 20000) == 1 && line.rfind("END ", 0) != 0) {
    }
  }
  server.reset();
  board->Shutdown();
  fs::remove_all(dir);
  return 0;
}
