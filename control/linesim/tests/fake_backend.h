// A LineBackend for tests: records the calls it is given and either lets
// the test drive each call's events by hand or plays a short call on its own
// thread (ring, answer, talk, hang up, save), a few milliseconds per step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control/linesim/backend.h"

namespace linesim::testing {

// Keeps calls in memory: PlaceCall records a request and its sink, and events then reach the sink
// from the thread that calls Emit or EndCall, or from a thread per call that runs Play. One mutex,
// mu_, guards the calls, reports, settings and counters, and cv_ serves both the WaitFor methods
// and the pauses inside Play. Every sink runs with mu_ released. Calls are never erased from
// calls_, so their ids stay valid for late lookups. Set the mode before placing calls, since
// PlaceCall and EndCall each read it when they run.
class FakeBackend : public LineBackend {
 public:
  explicit FakeBackend(int ports = 8, int boards = 2) : ports_(ports), boards_(boards) {}
  // Play uses the members from its own thread, so the threads must be joined before any member is
  // destroyed.
  ~FakeBackend() override { JoinAll(); }

  // Automatic calls: rings until answerAfterRings (0: never answered), then
  // plays the caller's end with a step of stepMs.
  void SetAutomatic(bool on, int answerAfterRings = 2, int stepMs = 2) {
    std::lock_guard<std::mutex> l(mu_);
    automatic_ = on;
    answerAfter_ = answerAfterRings;
    stepMs_ = stepMs;
  }
  void SetPorts(int ports) { ports_ = ports; }

  // What ReportPort tells of a port; a port without one is not known.
  void SetReport(int port, const PortReport& report) {
    std::lock_guard<std::mutex> l(mu_);
    reports_[port] = report;
  }
  bool ReportPort(int port, PortReport* report) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = reports_.find(port);
    if (it == reports_.end()) return false;
    *report = it->second;
    return true;
  }

  int PortCount() const override { return ports_; }
  int BoardCount() const override { return boards_; }

  CallId PlaceCall(const CallRequest& req, CallEventSink sink, PlaceError* error, std::string* message) override {
    std::unique_lock<std::mutex> l(mu_);
    for (auto& [id, c] : calls_) {
      // Only a call that is not over holds its port. A refused call is left out of requests_, so
      // WaitForCalls counts accepted calls only.
      if (c.req.port == req.port && !c.over) {
        if (error) *error = PlaceError::PortBusy;
        if (message) *message = "port " + std::to_string(req.port) + " is in a call";
        return kNoCall;
      }
    }
    CallId id = ++next_;
    Call& c = calls_[id];
    c.req = req;
    c.sink = std::move(sink);
    requests_.push_back(req);
    if (automatic_) {
      int answerAfter = answerAfter_, step = stepMs_;
      // Play locks mu_ first and so waits until PlaceCall is done with the record, but the first
      // event may still arrive before the caller has seen the returned id. Both settings are
      // copied, so a later SetAutomatic leaves this call's pace alone.
      threads_.emplace_back([this, id, answerAfter, step] { Play(id, answerAfter, step); });
    }
    cv_.notify_all();
    return id;
  }

  bool EndCall(CallId id) override {
    std::unique_lock<std::mutex> l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.over) return false;
    ++endCalls_;
    it->second.endRequested = true;
    bool automatic = automatic_;
    cv_.notify_all();
    if (automatic) return true;  // its thread finishes it
    Call& c = it->second;
    c.over = true;
    CallEventSink sink = c.sink;
    bool answered = c.answered;
    // mu_ is not recursive: a sink that called back here with it held would deadlock. over is
    // already set, so such a sink can place a new call on the port.
    l.unlock();
    CallEvent hu;
    hu.kind = CallEventKind::HungUp;
    hu.byCaller = true;
    if (answered) sink(hu);
    CallEvent end;
    end.kind = CallEventKind::Ended;
    end.result = answered ? CallResult::Completed : CallResult::Cancelled;
    sink(end);
    return true;
  }

  // Hand-driven calls: emits an event of call id (the backend's id).
  void Emit(CallId id, const CallEvent& ev) {
    CallEventSink sink;
    {
      std::lock_guard<std::mutex> l(mu_);
      // at() throws for an id that was never placed. The flags change before the sink runs, so
      // EndCall from the sink on Ended returns false.
      Call& c = calls_.at(id);
      sink = c.sink;
      if (ev.kind == CallEventKind::Answered) c.answered = true;
      if (ev.kind == CallEventKind::Ended) c.over = true;
    }
    sink(ev);
  }

  std::vector<CallRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int EndCalls() {
    std::lock_guard<std::mutex> l(mu_);
    return endCalls_;
  }
  bool WaitForCalls(std::size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
  }
  bool WaitForEndCalls(int n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return endCalls_ >= n; });
  }
  CallId LastId() {
    std::lock_guard<std::mutex> l(mu_);
    return next_;
  }
  void JoinAll() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Swapped out so that the joins run without mu_, which Play needs to reach its end.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  struct Call {
    CallRequest req;
    CallEventSink sink;
    bool answered = false;
    bool over = false;
    bool endRequested = false;
  };

  // Sleeps a step; true when the call was asked to end meanwhile.
  bool Step(CallId id, int ms) {
    std::unique_lock<std::mutex> l(mu_);
    // EndCall's notify cuts the wait short; other wakeups only recheck the flag. It is never
    // cleared, so a later Step returns true at once.
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return calls_.at(id).endRequested; });
  }

  void Play(CallId id, int answerAfter, int step) {
    CallEventSink sink;
    CallRequest req;
    {
      std::lock_guard<std::mutex> l(mu_);
      sink = calls_.at(id).sink;
      req = calls_.at(id).req;
    }
    auto finish = [&](CallResult r, std::string reason = {}) {
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.at(id).over = true;
      }
      CallEvent e;
      e.kind = CallEventKind::Ended;
      e.result = r;
      e.reason = std::move(reason);
      sink(e);
    };
    bool answered = false;
    for (int ring = 1; ring <= req.rings; ++ring) {
      CallEvent e;
      e.kind = CallEventKind::Ringing;
      e.ring = ring;
      sink(e);
      if (Step(id, step)) return finish(CallResult::Cancelled, "ended on request");
      // With answerAfter 2 and 10 rings the call is answered after Ringing 2; with 1 ring, or
      // answerAfter 0, the loop runs out and the call is Unanswered. A request to end during the
      // same ring wins, as Step is checked first.
      if (answerAfter > 0 && ring >= answerAfter) {
        answered = true;
        break;
      }
    }
    if (!answered) return finish(CallResult::Unanswered);
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.at(id).answered = true;
    }
    CallEvent a;
    a.kind = CallEventKind::Answered;
    sink(a);
    bool requested = Step(id, step);
    if (!requested && req.end == CallerEnd::Silent) {
      CallEvent s;
      s.kind = CallEventKind::Silent;
      sink(s);
      requested = Step(id, step);
    }
    CallEvent h;
    h.kind = CallEventKind::HungUp;
    // A request to end during the talk does not cancel the call: it counts as the caller's hang-up
    // and the result is still Completed. Without one, an end of Silent has the machine hang up.
    h.byCaller = requested || req.end == CallerEnd::Hangup;
    sink(h);
    if (!req.savePath.empty()) {
      CallEvent s;
      s.kind = CallEventKind::Saved;
      s.path = req.savePath;
      s.heardMs = 1234;
      sink(s);
    }
    finish(CallResult::Completed);
  }

  std::atomic<int> ports_;
  int boards_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<CallId, Call> calls_;
  std::map<int, PortReport> reports_;
  std::vector<CallRequest> requests_;
  std::vector<std::thread> threads_;
  CallId next_ = 0;
  int endCalls_ = 0;
  bool automatic_ = false;
  int answerAfter_ = 2;
  int stepMs_ = 2;
};

}  // namespace linesim::testing
