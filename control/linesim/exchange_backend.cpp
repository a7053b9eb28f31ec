// The line channel on the simulated exchange.
#include "control/linesim/exchange_backend.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control/board/config.h"
#include "control/lines/sim/callervoice.h"
#include "control/linesim/heardfile.h"
#include "control/linesim/server.h"

namespace linesim {

using norvakctl::CallerScript;
using norvakctl::CallProgress;

namespace {
// How long the end of a call waits for the recordings stopped with it to
// have their files completed (they normally take well under a second).
constexpr int kMessageSettleS = 10;
// The callers' generated voices: a burst of calls shares them.
constexpr int kSpeechVoices = 16;

// The threads that make the voices: one for every two cores the process
// may run on (on fewer than four, one a core, two at most), at most one a
// voice; a process kept to one core makes them on one thread.  On every
// core they held up the rest of the process's first burst (the channel's
// own thread, a caller's WAV decoded at its first call) on a shared
// machine.
int VoiceThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cores >= 4 ? cores / 2 : std::min(cores, 2), 1, kSpeechVoices);
}
}  // namespace

CallerScript ScriptFor(const CallRequest& r) {
  CallerScript s;
  s.ringsBeforeGiveUp = r.rings;
  switch (r.audio) {
    case CallerAudio::Speech:
      s.voice = CallerScript::Voice::SpeechLike;
      // One of kSpeechVoices voices, the same on a port run after run; made
      // once for all ports (beforehand: see the constructor).
      s.seed = static_cast<std::uint32_t>((r.port - 1) % kSpeechVoices + 1);
      break;
    case CallerAudio::Silence: s.voice = CallerScript::Voice::Silence; break;
    case CallerAudio::File:
      s.voice = CallerScript::Voice::WavFile;
      s.wavPath = r.audioFile;
      break;
  }
  s.start = r.start == CallerStart::AtAnswer ? CallerScript::Start::AtAnswer : CallerScript::Start::AfterGreeting;
  if (r.greetingQuietMs >= 0) s.greetingQuietMs = r.greetingQuietMs;
  s.caller = r.from;
  s.talkMs = r.talkMs;  // -1 on both sides: the file's length, or 5000 ms
  switch (r.end) {
    case CallerEnd::Hangup: s.then = CallerScript::Then::HangUp; break;
    case CallerEnd::Silent: s.then = CallerScript::Then::FallSilent; break;
    case CallerEnd::Talk: s.then = CallerScript::Then::KeepTalking; break;
  }
  // What the caller heard is saved by this backend, off the media thread,
  // so that the saved event can follow the file.
  s.heardWavPath.clear();
  return s;
}

struct ExchangeLineBackend::Impl {
  struct Entry {
    std::shared_ptr<norvakctl::Call> call;  // set once PlaceCall returns
    CallEventSink sink;
    CallRequest request;
    bool placed = false;
    bool answered = false;
    norvakctl::PortSnapshot before;  // the port's messages when the call was placed
  };
  struct Report {
    CallId id;
    CallProgress progress;
  };

  std::shared_ptr<norvakctl::Boards> boards;
  std::mutex mu;
  std::condition_variable cv;  // reports arrive, a call is placed, closing
  std::deque<Report> reports;
  std::map<CallId, Entry> entries;
  CallId next = 0;
  bool closed = false;
  std::thread worker;
  std::vector<std::thread> voices;  // make the speech voices beforehand

  // Called on the exchange's reporting thread: it only copies the report into the queue, leaving
  // sinks and file writing to the worker. Once closed, reports are dropped.
  void Post(CallId id, const CallProgress& p) {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return;
    reports.push_back(Report{id, p});
    cv.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return closed || !reports.empty(); });
      if (closed) return;
      Report rep = reports.front();
      reports.pop_front();
      // A report can overtake PlaceCall's return; wait for the entry.
      cv.wait(l, [&] {
        auto it = entries.find(rep.id);
        return closed || it == entries.end() || it->second.placed;
      });
      if (closed) return;
      auto it = entries.find(rep.id);
      if (it == entries.end()) continue;
      Entry& e = it->second;
      if (rep.progress.event == norvakctl::CallEvent::Answered) e.answered = true;
      Entry copy = e;
      bool ended = rep.progress.event == norvakctl::CallEvent::Ended;
      if (ended) entries.erase(it);
      l.unlock();
      Deliver(copy, rep.progress, boards.get());
      l.lock();
    }
  }

  static void Deliver(const Entry& e, const CallProgress& p, const norvakctl::Boards* boards) {
    CallEvent ev;
    switch (p.event) {
      case norvakctl::CallEvent::Ringing:
        ev.kind = CallEventKind::Ringing;
        ev.ring = p.value;
        break;
      case norvakctl::CallEvent::Answered: ev.kind = CallEventKind::Answered; break;
      case norvakctl::CallEvent::GreetingHeard:
        ev.kind = CallEventKind::GreetingHeard;
        ev.heardMs = p.value;
        break;
      case norvakctl::CallEvent::Talking: ev.kind = CallEventKind::Talking; break;
      case norvakctl::CallEvent::CallerHungUp:
        ev.kind = CallEventKind::HungUp;
        ev.byCaller = true;
        break;
      case norvakctl::CallEvent::FellSilent: ev.kind = CallEventKind::Silent; break;
      case norvakctl::CallEvent::Ended: return Finish(e, static_cast<norvakctl::EndReason>(p.value), boards);
    }
    e.sink(ev);
  }

  // What became of the message of an answered call: the difference of the
  // port's counts between the call's placing and its end, once the
  // recordings stopped with the call have their files completed.
  static MessageOutcome MessageOf(const Entry& e, const norvakctl::Boards* boards, std::string* why) {
    if (!boards) return MessageOutcome::Unknown;
    norvakctl::PortSnapshot after = boards->Snapshot(e.request.port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kMessageSettleS);
    while (after.messagesEnding > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      after = boards->Snapshot(e.request.port);
    }
    if (after.messagesLost > e.before.messagesLost) {
      *why = "the message was not kept: " + after.lastLoss;
      return MessageOutcome::Lost;
    }
    if (after.messagesKept > e.before.messagesKept) return MessageOutcome::Kept;
    // A greeting that could not be played was refused by its own status
    // (PlayFile), and the answering side chose what followed.
    if (after.messagesEnding > 0 || after.recording) return MessageOutcome::Unknown;
    return MessageOutcome::None;
  }

  static void Finish(const Entry& e, norvakctl::EndReason reason, const norvakctl::Boards* boards) {
    CallEvent end;
    end.kind = CallEventKind::Ended;
    switch (reason) {
      case norvakctl::EndReason::BoardHungUp: {
        CallEvent h;
        h.kind = CallEventKind::HungUp;
        h.byCaller = false;
        e.sink(h);
        end.result = CallResult::Completed;
        break;
      }
      case norvakctl::EndReason::GaveUp: end.result = CallResult::Unanswered; break;
      case norvakctl::EndReason::Shutdown:
        end.result = CallResult::Failed;
        end.reason = "the boards' library was shut down";
        break;
      case norvakctl::EndReason::Cancelled:
        end.result = CallResult::Cancelled;
        end.reason = "withdrawn before the answer";
        break;
    }
    if (e.answered) {
      std::string why;
      end.message = MessageOf(e, boards, &why);
      if (end.message == MessageOutcome::Lost && end.result == CallResult::Completed) {
        end.result = CallResult::Failed;
        end.reason = why;
      }
    }
    if (e.answered && !e.request.savePath.empty() && e.call) {
      std::string error;
      const std::vector<std::int16_t> heard = e.call->Heard();
      if (SaveHeardFile(e.request.savePath, heard, &error)) {
        CallEvent s;
        s.kind = CallEventKind::Saved;
        s.path = e.request.savePath;
        s.heardMs = static_cast<std::int64_t>(heard.size()) / 8;  // 8 samples per ms
        e.sink(s);
      } else {
        end.result = CallResult::Failed;
        end.reason = (end.reason.empty() ? "" : end.reason + "; ") + "what the caller heard was not saved: " + error;
      }
    }
    e.sink(end);
  }
};

ExchangeLineBackend::ExchangeLineBackend(std::shared_ptr<norvakctl::Boards> boards) : impl_(std::make_shared<Impl>()) {
  impl_->boards = std::move(boards);
  Impl* impl = impl_.get();
  impl_->worker = std::thread([impl] { impl->Run(); });
  // The speech voices are made now, at a low priority, on VoiceThreads()
  // threads, each taking the next voice in the ports' order: a voice takes
  // about 8 ms to make, and the first burst of calls, which comes right
  // after the boards start, then waits for the slowest thread's two or so
  // instead of all 16 one after another.  A call that needs a voice not yet
  // begun makes it itself meanwhile.
  auto nextSeed = std::make_shared<std::atomic<int>>(1);
  for (int t = 0; t < VoiceThreads(); ++t)
    impl_->voices.emplace_back([impl, nextSeed] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      for (int seed = nextSeed->fetch_add(1); seed <= kSpeechVoices; seed = nextSeed->fetch_add(1)) {
        {
          std::lock_guard<std::mutex> l(impl->mu);
          if (impl->closed) return;
        }
        norvakctl::SpeechLoop(static_cast<std::uint32_t>(seed), CallerScript{}.speechLevelDbfs);
      }
    });
}

ExchangeLineBackend::~ExchangeLineBackend() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->closed = true;
    impl_->reports.clear();
    impl_->cv.notify_all();
  }
  impl_->worker.join();
  for (auto& t : impl_->voices) t.join();
}

int ExchangeLineBackend::PortCount() const {
  return impl_->boards && impl_->boards->Running() ? impl_->boards->PortCount() : 0;
}

int ExchangeLineBackend::BoardCount() const {
  return impl_->boards && impl_->boards->Running() ? impl_->boards->CardCount() : 0;
}

CallId ExchangeLineBackend::PlaceCall(const CallRequest& request, CallEventSink sink, PlaceError* error,
                                      std::string* message) {
  auto fail = [&](PlaceError e, const std::string& m) {
    if (error) *error = e;
    if (message) *message = m;
    return kNoCall;
  };
  if (!impl_->boards || !impl_->boards->Running()) return fail(PlaceError::Unavailable, "no boards are running");
  CallId id;
  // The port's messages before the call: its own are what comes after.
  const norvakctl::PortSnapshot before = impl_->boards->Snapshot(request.port);
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    id = ++impl_->next;
    Impl::Entry& e = impl_->entries[id];
    e.sink = std::move(sink);
    e.request = request;
    e.before = before;
  }
  // The callback holds the shared state, not the backend: a late report of
  // the media thread finds it closed rather than gone.
  std::weak_ptr<Impl> weak = impl_;
  auto onProgress = [weak, id](const CallProgress& p) {
    if (auto impl = weak.lock()) impl->Post(id, p);
  };
  std::shared_ptr<norvakctl::Call> call;
  std::string why;
  norvakctl::PlaceStatus st = impl_->boards->PlaceCall(request.port, ScriptFor(request), &call, &why, onProgress);
  if (st != norvakctl::PlaceStatus::Ok || !call) {
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      impl_->entries.erase(id);
      impl_->cv.notify_all();
    }
    switch (st) {
      case norvakctl::PlaceStatus::NoSuchPort: return fail(PlaceError::NoSuchPort, why);
      case norvakctl::PlaceStatus::LineBusy: return fail(PlaceError::PortBusy, why);
      case norvakctl::PlaceStatus::BadAudio: return fail(PlaceError::BadPath, why);
      case norvakctl::PlaceStatus::Stopped: return fail(PlaceError::Unavailable, why);
      default: return fail(PlaceError::Failed, why);
    }
  }
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    auto it = impl_->entries.find(id);
    if (it != impl_->entries.end()) {
      it->second.call = std::move(call);
      it->second.placed = true;
    }
    impl_->cv.notify_all();
  }
  return id;
}

bool ExchangeLineBackend::ReportPort(int port, PortReport* report) const {
  const auto& boards = impl_->boards;
  if (!boards || !boards->Running() || port < 1 || port > boards->PortCount()) return false;
  const norvakctl::PortSnapshot s = boards->Snapshot(port);
  report->kind = s.kind;
  report->usable = s.usable;
  report->reason = s.usable ? "" : s.unusableReason;
  report->activity = !s.inCall ? PortActivity::Idle
                     : s.ringing && !s.offHook ? PortActivity::Ringing
                                               : PortActivity::InCall;
  report->forMs = std::max<std::int64_t>(0, boards->MediaMs() - s.inCallSinceMs);
  return true;
}

bool ExchangeLineBackend::CheckCall(const CallRequest& request, PlaceError* error, std::string* message) const {
  // Without a file there is nothing to open, and the request passes here.
  if (request.audio != CallerAudio::File) return true;
  // The caller's voice is opened as the call opens it: one verdict.
  std::string why;
  if (norvakctl::CallerVoice::Open(request.audioFile, norvakctl::CallerVoice::Purpose::Check, &why)) return true;
  if (error) *error = PlaceError::BadPath;
  if (message) *message = why;
  return false;
}

bool ExchangeLineBackend::EndCall(CallId id) {
  std::shared_ptr<norvakctl::Call> call;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    auto it = impl_->entries.find(id);
    // The worker erases an entry when it takes the Ended report, so a finished call is unknown
    // here; one still inside PlaceCall is refused as well.
    if (it == impl_->entries.end() || !it->second.placed) return false;
    call = it->second.call;
  }
  // Covers the gap in which the call has ended but the worker has not yet taken its Ended report.
  if (!call || call->Ended()) return false;
  call->HangUp();
  return true;
}

std::string SocketPathForBoards(const norvakctl::Boards& boards) {
  const char* env = std::getenv(kSocketEnv);
  // A variable set to an empty string counts as not set.
  if (env && *env) return env;
  std::string configured = boards.LineSocketPath();
  return configured.empty() ? DefaultSocketPath() : configured;
}

namespace {

struct ServiceState {
  std::mutex mu;
  bool dead = false;
  std::string fixedPath;
  std::function<void(const std::string&)> onError;
  std::shared_ptr<norvakctl::Boards> boards;
  std::unique_ptr<ExchangeLineBackend> backend;
  std::unique_ptr<LineServer> server;

  void StopLocked() {
    // The server was started on a reference to the backend, so it has to go first.
    server.reset();   // ends the calls placed through it, removes the socket
    backend.reset();
    boards.reset();
  }

  void OnBoards(std::shared_ptr<norvakctl::Boards> b) {
    std::lock_guard<std::mutex> l(mu);
    if (dead || b == boards) return;
    StopLocked();
    if (!b) return;
    std::string path = fixedPath.empty() ? SocketPathForBoards(*b) : fixedPath;
    auto be = std::make_unique<ExchangeLineBackend>(b);
    std::string error, notice;
    auto srv = StartLineServerOrFallback(*be, path, "/tmp", LineServerOptions{}, &notice, &error);
    if (!srv) {
      if (onError) onError("line channel not served: " + error);
      return;
    }
    if (!notice.empty() && onError) onError("line channel: " + notice);
    boards = std::move(b);
    backend = std::move(be);
    server = std::move(srv);
  }
};

class Service final : public LineService {
 public:
  explicit Service(std::shared_ptr<ServiceState> s) : state_(std::move(s)) {
    // Held weakly, so the registered callback does not keep the state alive once the service is
    // gone.
    std::weak_ptr<ServiceState> weak = state_;
    watch_ = norvakctl::WatchBoards([weak](std::shared_ptr<norvakctl::Boards> b) {
      if (auto s = weak.lock()) s->OnBoards(std::move(b));
    });
  }
  ~Service() override {
    norvakctl::UnwatchBoards(watch_);
    std::lock_guard<std::mutex> l(state_->mu);
    // Makes an OnBoards call that was waiting for the lock return without starting a new server.
    state_->dead = true;
    state_->StopLocked();
  }
  std::string SocketPath() const override {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->server ? state_->server->SocketPath() : std::string();
  }

 private:
  std::shared_ptr<ServiceState> state_;
  int watch_ = 0;
};

}  // namespace

std::unique_ptr<LineService> StartLineService(std::string socketPath, std::function<void(const std::string&)> onError) {
  auto s = std::make_shared<ServiceState>();
  // The path and onError are set before Service starts watching, because OnBoards reads them.
  s->fixedPath = std::move(socketPath);
  s->onError = std::move(onError);
  return std::make_unique<Service>(std::move(s));
}

}  // namespace linesim
