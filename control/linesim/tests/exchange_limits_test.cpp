// The line channel's calls on real simulated boards at a low open-file
// limit: more simultaneous calls than the descriptors allow.  Each scenario
// runs in a child process of its own (gtest's threadsafe death-test style
// re-runs this binary), which lowers RLIMIT_NOFILE, starts the boards as
// StartLibrary does, places the calls through the channel's backend and
// answers them as the answering program does (greeting, then the caller
// recorded for a second).  Every message is either kept (its archive file
// complete, the call's END "completed") or its loss is reported
// by a status with its reason, and the call's END says so: no silent loss.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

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
#include <vector>

#include "control/board/board.h"
#include "control/boardentry.h"
#include "control/lines/sim/exchange.h"
#include "control/linesim/exchange_backend.h"
#include "control/dsp/audioformat.h"
#include "control/linesim/protocol.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

namespace linesim {
namespace {

namespace fs = std::filesystem;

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

// One second recorded through the recording writer, in folder `dir` (made,
// then removed), before the scenario takes every descriptor.  Under
// UndefinedBehaviorSanitizer the first check of an object's dynamic type
// (for a pair of static type and vtable not met before in the process)
// reads the vtable through a pipe of its own, to know that it is readable:
// with no descriptor free that pipe cannot be made, and the check reports
// an "invalid vptr" on a sound object.  The scenario's recordings reach the
// writer only after the descriptors have run out, so the media thread's
// first hand-over of a recording to the writer (the copy of its shared
// state) would be that first check; made here, it is checked while
// descriptors are free.  Without the sanitizer, a short recording.
bool RecordThroughTheWriterOnce(const std::string& dir, std::string* why) {
  fs::create_directories(dir + "/archive");
  auto rec = std::make_unique<norvakctl::MessageRecorder>();
  if (!rec->Start(dir + "/message.wav", dir + "/archive", 1, std::chrono::system_clock::now(), why)) return false;
  norvakctl::QueuedRecorder queued(std::move(rec));
  const std::vector<std::int16_t> second(norvakctl::kSamplesPerSecond, 100);
  const bool written = queued.Write(second);
  queued.Drain();
  norvakctl::WaitForRecordingWriter();  // the writer has let go of the state too
  const bool finished = queued.Finish(why);
  fs::remove_all(dir);
  if (!written && why->empty()) *why = "the second was not queued";
  return written && finished;
}

struct PortOutcome {
  bool answered = false;
  bool greetingFailed = false;  // PlayFile failed: nothing recorded, the status said why
  bool kept = false;            // RecordFile 0, then OnRecordStop other than 4
  bool reported = false;        // a failed status (or OnRecordStop 4) with its reason
  std::string reportedText;     // GetErrorMessage's text of that status
  std::string end;              // the call's END line
};

// The scenario, in the child: `ports` calls at once with the open-file
// limit at soft/hard.  Exits 0 when every message was kept or its loss
// reported, the END of every call telling which; else says why and exits 1.
[[noreturn]] void RunScenario(int ports, rlim_t soft, rlim_t hard, bool expectLosses) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  char tmpl[] = "/tmp/linesim-fdlimit-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  const std::string dir = tmpl;
  fs::copy_file(LINESIM_CP_DEFAULT_CFG, dir + "/cp_default.cfg");
  std::ofstream(dir + "/norvak.conf") << "boards = 1\nports_per_board = " << ports
                                      << "\ntime_scale = lockstep\narchive = " << dir << "/archive\n";
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
  const std::string greeting = dir + "/greeting.wav";
  if (!norvakctl::WriteWavFile(greeting, tone, nullptr)) fail("greeting");
  setenv("NORVAK_HOME", dir.c_str(), 1);
  std::string warmup;
  if (!RecordThroughTheWriterOnce(dir + "/warmup", &warmup)) fail("the recording before the limit: " + warmup);

  rlimit low{soft, hard};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) fail(std::string("setrlimit: ") + std::strerror(errno));

  auto outlet = std::make_shared<LockstepOutlet>();
  int status = -1;
  auto run = norvakctl::StartBoardRun("", outlet, &status);
  if (!run) fail("StartBoardRun: " + std::to_string(status) + " " + norvakctl::ErrorMessageUtf8(status));
  ExchangeLineBackend backend(norvakctl::ExchangeOf(run->TheBoard()));

  std::mutex mu;
  std::map<int, PortOutcome> out;
  int ended = 0;
  for (int p = 1; p <= ports; ++p) {
    CallRequest r;
    r.port = p;
    r.rings = 20;
    r.audio = CallerAudio::Speech;
    r.start = CallerStart::AtAnswer;
    r.talkMs = 3000;
    r.end = CallerEnd::Hangup;
    PlaceError pe;
    std::string why;
    auto sink = [&mu, &out, &ended, p](const CallEvent& ev) {
      if (ev.kind != CallEventKind::Ended) return;
      std::lock_guard<std::mutex> l(mu);
      out[p].end = FormatEvent(1, ev);
      ++ended;
    };
    if (backend.PlaceCall(r, sink, &pe, &why) == kNoCall) fail("port " + std::to_string(p) + ": " + why);
  }

  auto noteFailure = [&](int port, int s) {
    PortOutcome& o = out[port];
    o.reported = true;
    o.reportedText = norvakctl::ErrorMessageUtf8(s);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (ended == ports) break;
    }
    if (std::chrono::steady_clock::now() > deadline) fail("the calls did not end");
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
          out[p].greetingFailed = true;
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
        if (e.arg >= 1) run->StopRecordFile(p);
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

  int kept = 0, lost = 0;
  const std::string tooMany = std::strerror(EMFILE);
  for (int p = 1; p <= ports; ++p) {
    const PortOutcome& o = out[p];
    const std::string where = "port " + std::to_string(p) + ": ";
    if (!o.answered) fail(where + "not answered; " + o.end);
    if (o.kept == o.reported) fail(where + "kept and reported alike (" + std::to_string(o.kept) + ")");
    if (o.kept) {
      ++kept;
      if (o.end != "END call=1 result=completed") fail(where + o.end);
    } else {
      ++lost;
      if (o.reportedText.find(tooMany) == std::string::npos) fail(where + "reported as " + o.reportedText);
      const bool told = o.end.rfind("END call=1 result=failed reason=the%20message%20was%20not%20kept:", 0) == 0 &&
                        o.end.find(" message=lost") != std::string::npos;
      // A recording that failed is told in the call's END; a greeting that
      // failed was told by PlayFile's status, and nothing was recorded.
      if (o.greetingFailed ? o.end != "END call=1 result=completed" : !told)
        fail(where + "lost, yet the call ended " + o.end);
    }
  }
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir + "/archive"))
    if (f.path().extension() == ".wav" && fs::file_size(f.path()) > 44) ++files;
  if (files != static_cast<std::size_t>(kept))
    fail(std::to_string(kept) + " messages kept, " + std::to_string(files) + " in the archive");
  if (expectLosses != (lost > 0)) fail(std::to_string(lost) + " messages lost");
  std::fprintf(stderr, "kept %d, lost and reported %d of %d\n", kept, lost, ports);
  fs::remove_all(dir);
  std::fflush(stderr);
  std::_Exit(0);
}

class FdLimit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The hard limit itself is low: the boards say once that it is below what
// their ports need, and every message that cannot be kept is reported.
TEST_F(FdLimit, BelowWhatThePortsNeedEveryLossIsReported) {
  EXPECT_EXIT(RunScenario(40, 64, 64, true), ::testing::ExitedWithCode(0),
              "norvak: the open-file limit \\(64\\) is below what 40 ports need \\(328\\)");
}

// Only the soft limit is low (1024 on most desktops): the boards raise it
// to the hard one when they start, and every message is kept.
TEST_F(FdLimit, ALowSoftLimitIsRaisedAndEveryMessageKept) {
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max < 1024) GTEST_SKIP() << "the hard limit is " << now.rlim_max;
  EXPECT_EXIT(RunScenario(40, 64, now.rlim_max, false), ::testing::ExitedWithCode(0), "kept 40, lost and reported 0 of 40");
}

}  // namespace
}  // namespace linesim
