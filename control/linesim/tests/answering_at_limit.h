// Calls answered at a low open-file limit: N callers ring at once on one
// simulated board of N ports, and they are answered as the answering program
// answers (a greeting, then the caller recorded), with RLIMIT_NOFILE lowered
// before the boards start.  What each port's message became (kept, lost with
// its loss reported, lost silently) and the END line of each call are
// returned to the caller, which checks them (the line channel's limits test)
// or prints them (the fdlimit bench).
//
// How it works: RunAnsweringAtLimit makes a folder of its own (mkdtemp) with
// a norvak.conf (one board of N ports, lockstep time, an archive in the
// folder), cp_default.cfg and a one-second greeting, points NORVAK_HOME at it,
// optionally records once through the recording writer (see
// RecordThroughTheWriterOnce), sets the soft (and optionally the hard) limit,
// then starts the boards as StartLibrary starts them with a LockstepOutlet,
// so the media clock waits for the answering loop.  The calls go through the
// line channel's ExchangeLineBackend; the loop picks up on the ring, plays the
// greeting, records after it, stops the recording after recordSeconds and
// hangs up; a failed status (or OnRecordStop 4) marks the port's loss as
// reported.  After the boards shut down it counts the outcomes and the
// complete WAV files of the archive.  The folder is left for the caller to
// remove (a failing test leaves it to look at).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "control/board/board.h"
#include "control/board/fdbudget.h"
#include "control/boardentry.h"
#include "control/dsp/audioformat.h"
#include "control/lines/sim/exchange.h"
#include "control/linesim/exchange_backend.h"
#include "control/linesim/protocol.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

namespace linesim::testing {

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
inline bool RecordThroughTheWriterOnce(const std::string& dir, std::string* why) {
  std::filesystem::create_directories(dir + "/archive");
  auto rec = std::make_unique<norvakctl::MessageRecorder>();
  if (!rec->Start(dir + "/message.wav", dir + "/archive", 1, std::chrono::system_clock::now(), why)) return false;
  norvakctl::QueuedRecorder queued(std::move(rec));
  const std::vector<std::int16_t> second(norvakctl::kSamplesPerSecond, 100);
  const bool written = queued.Write(second);
  queued.Drain();
  norvakctl::WaitForRecordingWriter();  // the writer has let go of the state too
  const bool finished = queued.Finish(why);
  std::filesystem::remove_all(dir);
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

struct AnsweringAtLimit {
  int ports = 40;                       // one board of this many ports, a call on each
  std::string folderPattern;            // for mkdtemp, ending in XXXXXX
  std::string cpDefaultCfg;             // copied into the folder
  rlim_t softLimit = 1024;              // RLIMIT_NOFILE's soft limit before the start
  std::optional<rlim_t> hardLimit;      // its hard limit; none: left as it is
  bool recordOnceBefore = false;        // RecordThroughTheWriterOnce before the limit
  int talkMs = 3000;                    // how long each caller talks
  int recordSeconds = 1;                // the recording stops at this OnRecording
  std::chrono::seconds deadline{120};   // for all calls to end
};

// Where the set-up stopped before the calls were answered.
enum class AtLimitStage { Answered, Folder, Greeting, RecordBefore, Limit, Start, Place };

struct AnsweringAtLimitRun {
  AtLimitStage stoppedAt = AtLimitStage::Answered;
  std::string why;                      // what stopped it
  int startStatus = 0;                  // StartBoardRun's status when it failed
  std::string dir;                      // the folder (left to the caller to remove)
  rlimit limitSet{};                    // RLIMIT_NOFILE as set before the start
  norvakctl::DescriptorLimit afterStart;  // and as the boards left it
  bool allEnded = false;                // false: the deadline came first
  std::map<int, PortOutcome> outcomes;  // by port, 1 .. ports
  // Each port counted once: kept, else lost and reported, else lost silently.
  int kept = 0, reported = 0, silent = 0;
  int endsCompleted = 0, endsLost = 0;  // END lines with result=completed, message=lost
  std::size_t archiveFiles = 0;         // WAV files of the archive longer than a header
  std::error_code archiveError;         // the archive could not be listed
};

inline AnsweringAtLimitRun RunAnsweringAtLimit(const AnsweringAtLimit& opts) {
  namespace fs = std::filesystem;
  AnsweringAtLimitRun r;
  // Declared before the boards and the backend, so that they outlive them.
  std::mutex mu;
  int ended = 0;
  auto stop = [&r](AtLimitStage stage, std::string why) {
    r.stoppedAt = stage;
    r.why = std::move(why);
  };

  std::vector<char> tmpl(opts.folderPattern.begin(), opts.folderPattern.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) {
    stop(AtLimitStage::Folder, "mkdtemp");
    return r;
  }
  r.dir = tmpl.data();
  const std::string& dir = r.dir;
  fs::copy_file(opts.cpDefaultCfg, dir + "/cp_default.cfg");
  std::ofstream(dir + "/norvak.conf") << "boards = 1\nports_per_board = " << opts.ports
                                      << "\ntime_scale = lockstep\narchive = " << dir << "/archive\n";
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
  const std::string greeting = dir + "/greeting.wav";
  if (!norvakctl::WriteWavFile(greeting, tone, nullptr)) {
    stop(AtLimitStage::Greeting, "greeting");
    return r;
  }
  setenv("NORVAK_HOME", dir.c_str(), 1);
  if (opts.recordOnceBefore) {
    std::string why;
    if (!RecordThroughTheWriterOnce(dir + "/warmup", &why)) {
      stop(AtLimitStage::RecordBefore, "the recording before the limit: " + why);
      return r;
    }
  }

  getrlimit(RLIMIT_NOFILE, &r.limitSet);
  if (opts.hardLimit) r.limitSet.rlim_max = *opts.hardLimit;
  r.limitSet.rlim_cur = opts.softLimit;
  if (setrlimit(RLIMIT_NOFILE, &r.limitSet) != 0) {
    stop(AtLimitStage::Limit, std::string("setrlimit: ") + std::strerror(errno));
    return r;
  }

  auto outlet = std::make_shared<LockstepOutlet>();
  auto run = norvakctl::StartBoardRun("", outlet, &r.startStatus);
  if (!run) {
    stop(AtLimitStage::Start,
         "StartBoardRun: " + std::to_string(r.startStatus) + " " + norvakctl::ErrorMessageUtf8(r.startStatus));
    return r;
  }
  r.afterStart = norvakctl::CurrentDescriptorLimit();
  ExchangeLineBackend backend(norvakctl::ExchangeOf(run->TheBoard()));
  auto& out = r.outcomes;
  for (int p = 1; p <= opts.ports; ++p) {
    CallRequest req;
    req.port = p;
    req.rings = 20;
    req.audio = CallerAudio::Speech;
    req.start = CallerStart::AtAnswer;
    req.talkMs = opts.talkMs;
    req.end = CallerEnd::Hangup;
    PlaceError pe;
    std::string why;
    auto sink = [&mu, &out, &ended, p](const CallEvent& ev) {
      if (ev.kind != CallEventKind::Ended) return;
      std::lock_guard<std::mutex> l(mu);
      out[p].end = FormatEvent(1, ev);
      ++ended;
    };
    if (backend.PlaceCall(req, sink, &pe, &why) == kNoCall) {
      stop(AtLimitStage::Place, "port " + std::to_string(p) + ": " + why);
      return r;
    }
  }

  auto noteFailure = [&](int port, int s) {
    PortOutcome& o = out[port];
    o.reported = true;
    o.reportedText = norvakctl::ErrorMessageUtf8(s);
  };
  const auto deadline = std::chrono::steady_clock::now() + opts.deadline;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (ended == opts.ports) {
        r.allEnded = true;
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) break;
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
        if (e.arg >= opts.recordSeconds) run->StopRecordFile(p);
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

  std::lock_guard<std::mutex> l(mu);
  for (int p = 1; p <= opts.ports; ++p) {
    const PortOutcome& o = out[p];
    if (o.kept) ++r.kept;
    else if (o.reported) ++r.reported;
    else ++r.silent;
    if (o.end.find("result=completed") != std::string::npos) ++r.endsCompleted;
    if (o.end.find("message=lost") != std::string::npos) ++r.endsLost;
  }
  for (const auto& f : fs::directory_iterator(dir + "/archive", r.archiveError))
    if (f.path().extension() == ".wav" && fs::file_size(f.path()) > 44) ++r.archiveFiles;
  return r;
}

}  // namespace linesim::testing
