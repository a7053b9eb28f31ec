// line_burst_bench - how fast one norvak-line places a burst of calls.
//
// Simulated boards of N ports at real time with their line channel, in this
// process; nobody answers.  One norvak-line (the tool itself, started as a
// child) places N calls, one a port, with generated speech (--speech) or
// with the sample caller's WAV (--audio).  Printed per run: from the start
// of norvak-line to the last port's first ring, and from the first ring to
// the last (the rings arise on the boards' 20 ms frames).  Beside it, the
// same run's baseline: N PINGs sent at once over the channel and their N
// replies, and the ratio of the rings' spread to it.
//
//   line_burst_bench [--calls N] [--runs R] [--voice speech|wav] NORVAK_LINE [WAV]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "control/board/board.h"
#include "control/lines/sim/exchange.h"
#include "control/linesim/client.h"
#include "control/linesim/exchange_backend.h"
#include "control/linesim/server.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Keeps each port's first ring.
class RingOutlet final : public norvakctl::EventOutlet {
 public:
  explicit RingOutlet(int ports) : first_(static_cast<std::size_t>(ports) + 1, -1) {}
  void Post(std::vector<norvakctl::BoardEvent>&& batch) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : batch)
      if (e.ev == norvak::Ev::OnRingDetected && e.port >= 1 && static_cast<std::size_t>(e.port) < first_.size() &&
          first_[static_cast<std::size_t>(e.port)] < 0)
        first_[static_cast<std::size_t>(e.port)] = e.createdNs;
  }
  void WaitDelivered(const std::atomic<bool>&) override {}
  void Wake() override {}
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    std::fill(first_.begin(), first_.end(), -1);
  }
  // The first and the last of the ports' first rings; false until all rang.
  bool AllRang(std::int64_t* first, std::int64_t* last) {
    std::lock_guard<std::mutex> lock(mu_);
    *first = INT64_MAX;
    *last = 0;
    for (std::size_t p = 1; p < first_.size(); ++p) {
      if (first_[p] < 0) return false;
      *first = std::min(*first, first_[p]);
      *last = std::max(*last, first_[p]);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> first_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 240, runs = 3;
  std::string voice = "speech", tool, wav;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--voice" && i + 1 < argc) voice = argv[++i];
    else if (tool.empty()) tool = a;
    else wav = a;
  }
  if (tool.empty() || (voice == "wav" && wav.empty()) || calls < 1) {
    std::fprintf(stderr, "usage: %s [--calls N] [--runs R] [--voice speech|wav] NORVAK_LINE [WAV]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/line-burst-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/data");
  fs::copy_file(LINESIM_CP_DEFAULT_CFG, dir + "/data/cp_default.cfg");

  norvakctl::BoardConfig cfg;
  cfg.boards = 1;
  cfg.portsPerBoard = calls;
  auto outlet = std::make_shared<RingOutlet>(calls);
  auto board = std::make_shared<norvakctl::Board>(cfg, dir + "/data", outlet);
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
  std::vector<std::string> args = {tool, "--socket", server->SocketPath(), "-q", "--rings", "1", "--timeout", "30"};
  if (voice == "wav") args.insert(args.end(), {"--audio", wav});
  else args.push_back("--speech");
  for (int p = 1; p <= calls; ++p) args.insert(args.end(), {"--call", std::to_string(p)});
  std::vector<char*> argvChild;
  for (auto& s : args) argvChild.push_back(s.data());
  argvChild.push_back(nullptr);

  std::printf("%d calls from one norvak-line (%s), nobody answers\n", calls,
              voice == "wav" ? ("WAV " + wav).c_str() : "generated speech");
  std::vector<double> toLast, spread, pings, ratios;
  for (int run = 1; run <= runs; ++run) {
    // Baseline: N PINGs at once and their replies.
    auto conn = linesim::LineConnection::Connect(server->SocketPath(), &err);
    if (!conn) return 1;
    std::string line;
    const auto p0 = Clock::now();
    std::string many;
    for (int i = 0; i < calls; ++i) many += "PING\n";
    conn->SendRaw(many);
    for (int i = 0; i < calls; ++i)
      if (conn->ReadLine(&line, 10000) != 1) return 1;
    const double pingMs = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    conn.reset();

    outlet->Reset();
    const std::int64_t t0 = NowNs();
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, tool.c_str(), &quiet, nullptr, argvChild.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    std::int64_t first = 0, last = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!outlet->AllRang(&first, &last) && Clock::now() < until) usleep(1000);
    const bool all = outlet->AllRang(&first, &last);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!all) {
      std::printf("run %d: not every port rang within 30 s\n", run);
      continue;
    }
    toLast.push_back((last - t0) / 1e6);
    spread.push_back((last - first) / 1e6);
    pings.push_back(pingMs);
    ratios.push_back(spread.back() / pingMs);
    std::printf("run %d: norvak-line's start to the last ring %8.2f ms, first to last ring %8.2f ms; "
                "baseline %d PINGs %6.2f ms; ratio %.1f\n",
                run, toLast.back(), spread.back(), calls, pingMs, ratios.back());
    std::fflush(stdout);
    // Let every call end (the callers give up after their ring) before the next run.
    for (int p = 1; p <= calls; ++p)
      while (board->Status(p).line.callPresent && Clock::now() < until + std::chrono::seconds(30)) usleep(10000);
  }
  auto mm = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char b[96];
    if (v.empty()) return std::string("-");
    std::snprintf(b, sizeof b, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
    return std::string(b);
  };
  std::printf("min / median / max over %d runs: start to last ring %s ms; rings' spread %s ms; baseline %s ms; "
              "ratio %s\n",
              runs, mm(toLast).c_str(), mm(spread).c_str(), mm(pings).c_str(), mm(ratios).c_str());
  (void)Median;
  server.reset();
  board->Shutdown();
  fs::remove_all(dir);
  return 0;
}
