// fdlimit_bench - how many messages of N simultaneous calls on N ports are
// kept at a given open-file limit (a desktop's `ulimit -n 1024`).
//
// The boards start as StartLibrary starts them (norvak.conf of the bench's
// own: one board of N ports, lockstep time, its own archive); N callers ring
// at once through the line channel's backend, and the bench answers each as
// the answering program does: a greeting, then the caller recorded for two
// seconds.  It prints how many messages were kept (archive file complete,
// the call's END "completed"), how many were lost with their
// loss reported (a failed status with its reason, END "failed ...
// message=lost"), and how many were lost silently (neither).
//
//   fdlimit_bench [--calls N] [--soft S] [--hard H]
//     --soft: the soft RLIMIT_NOFILE set before the start (default 1024);
//     --hard: also lower the hard limit to H (default: left as it is).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/board/board.h"
#include "control/board/fdbudget.h"
#include "control/boardentry.h"
#include "control/lines/sim/exchange.h"
#include "control/linesim/exchange_backend.h"
#include "control/linesim/protocol.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

namespace fs = std::filesystem;
using namespace linesim;

namespace {

// Lockstep delivery: the media clock waits until the answering loop has
// handled every event posted so far.
class LockstepOutlet final : public norvakctl::EventOutlet {
 public:
  void Post(std::vector<norvakctl::BoardEvent>&& batch) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& e : batch) queue_.push_back(e);
    cv_.notify_all();
  }
  void WaitDelivered(const std::atomic<bool>& stop) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return stop.load() || (queue_.empty() && !handling_); });
  }
  void Wake() override { cv_.notify_all(); }
  // The next event, waiting up to ms; false when none came.
  bool Take(norvakctl::BoardEvent* e, int ms) {
    std::unique_lock<std::mutex> l(mu_);
    handling_ = false;
    cv_.notify_all();
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !queue_.empty(); })) return false;
    *e = queue_.front();
    queue_.pop_front();
    handling_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<norvakctl::BoardEvent> queue_;
  bool handling_ = false;
};

struct PortOutcome {
  bool answered = false;
  bool kept = false;            // RecordFile 0, then OnRecordStop other than 4
  bool reported = false;        // a failed status (or OnRecordStop 4) with its reason
  std::string reportedText;     // GetErrorMessage's text of that status
  std::string end;              // the call's END line
};

}  // namespace

int main(int argc, char** argv) {
  int calls = 700;
  long long soft = 1024, hard = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--calls") calls = std::atoi(argv[i + 1]);
    else if (a == "--soft") soft = std::atoll(argv[i + 1]);
    else if (a == "--hard") hard = std::atoll(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: fdlimit_bench [--calls N] [--soft S] [--hard H]\n");
      return 1;
    }
  }
  char tmpl[] = "/tmp/norvak-fdlimit-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  fs::copy_file(SIMBOARDS_CP_DEFAULT_CFG, dir + "/cp_default.cfg");
  std::ofstream(dir + "/norvak.conf") << "boards = 1\nports_per_board = " << calls
                                      << "\ntime_scale = lockstep\narchive = " << dir << "/archive\n";
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
  const std::string greeting = dir + "/greeting.wav";
  norvakctl::WriteWavFile(greeting, tone, nullptr);
  setenv("NORVAK_HOME", dir.c_str(), 1);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (hard >= 0) rl.rlim_max = static_cast<rlim_t>(hard);
  rl.rlim_cur = static_cast<rlim_t>(soft);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::perror("setrlimit");
    return 1;
  }

  auto outlet = std::make_shared<LockstepOutlet>();
  int status = -1;
  auto run = norvakctl::StartBoardRun("", outlet, &status);
  if (!run) {
    std::fprintf(stderr, "start: %s\n", norvakctl::ErrorMessageUtf8(status).c_str());
    return 1;
  }
  const norvakctl::DescriptorLimit after = norvakctl::CurrentDescriptorLimit();
  ExchangeLineBackend backend(norvakctl::ExchangeOf(run->TheBoard()));
  std::mutex mu;
  std::map<int, PortOutcome> out;
  int ended = 0;
  for (int p = 1; p <= calls; ++p) {
    CallRequest r;
    r.port = p;
    r.rings = 20;
    r.start = CallerStart::AtAnswer;
    r.talkMs = 5000;
    PlaceError pe;
    std::string why;
    auto sink = [&mu, &out, &ended, p](const CallEvent& ev) {
      if (ev.kind != CallEventKind::Ended) return;
      std::lock_guard<std::mutex> l(mu);
      out[p].end = FormatEvent(1, ev);
      ++ended;
    };
    if (backend.PlaceCall(r, sink, &pe, &why) == kNoCall) {
      std::fprintf(stderr, "port %d: %s\n", p, why.c_str());
      return 1;
    }
  }
  auto noteFailure = [&](int port, int s) {
    out[port].reported = true;
    out[port].reportedText = norvakctl::ErrorMessageUtf8(s);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (ended == calls || std::chrono::steady_clock::now() > deadline) break;
    }
    norvakctl::BoardEvent e;
    if (!outlet->Take(&e, 50)) continue;
    const int p = e.port;
    std::lock_guard<std::mutex> l(mu);
    switch (e.ev) {
      case norvak::Ev::OnRingDetected: run->Pickup(p, 0); break;
      case norvak::Ev::OnAfterPickup:
        out[p].answered = true;
        if (int s = run->PlayFile(p, greeting, "", 0)) {
          noteFailure(p, s);
          run->Hangup(p);
        }
        break;
      case norvak::Ev::OnPlayStop:
        if (e.arg != 0) break;
        if (int s = run->RecordFile(p, dir + "/message" + std::to_string(p) + ".wav", "")) {
          noteFailure(p, s);
          run->Hangup(p);
        }
        break;
      case norvak::Ev::OnRecording:
        if (e.arg >= 2) run->StopRecordFile(p);
        break;
      case norvak::Ev::OnRecordStop:
        if (e.arg == 4) noteFailure(p, norvakctl::kRecordCreateFailed);
        else out[p].kept = true;
        run->Hangup(p);
        break;
      default: break;
    }
  }
  run->Shutdown();
  int kept = 0, reported = 0, silent = 0, endSaysCompleted = 0, endSaysLost = 0;
  for (int p = 1; p <= calls; ++p) {
    const PortOutcome& o = out[p];
    if (o.kept) ++kept;
    else if (o.reported) ++reported;
    else ++silent;
    if (o.end.find("result=completed") != std::string::npos) ++endSaysCompleted;
    if (o.end.find("message=lost") != std::string::npos) ++endSaysLost;
  }
  std::size_t files = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir + "/archive", ec))
    if (f.path().extension() == ".wav" && fs::file_size(f.path()) > 44) ++files;
  std::printf("%d calls, open-file limit %lld/%lld before the start, %lld/%lld after\n", calls, soft,
              static_cast<long long>(hard >= 0 ? hard : static_cast<long long>(rl.rlim_max)),
              static_cast<long long>(after.soft), static_cast<long long>(after.hard));
  std::printf("messages kept %d (archive files %zu), lost and reported %d, lost silently %d\n", kept, files,
              reported, silent);
  std::printf("line channel: %d ended completed, %d ended message=lost\n", endSaysCompleted, endSaysLost);
  fs::remove_all(dir, ec);
  return silent == 0 ? 0 : 2;
}
