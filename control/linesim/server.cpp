// The line channel's server: socket setup and the poll-based serving thread.
#include "control/linesim/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "control/board/fdbudget.h"
#include "control/linesim/protocol.h"

#ifndef LINESIM_SERVER_VERSION
#define LINESIM_SERVER_VERSION "0"
#endif

namespace linesim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPendingOutput = 1u << 20;  // per connection
// After accept fails for want of descriptors or memory, the listening
// socket rests this long, so the serving thread does not spin on it.
constexpr int kAcceptPauseMs = 100;

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string DirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SetError(std::string* out, const std::string& text) {
  if (out) *out = text;
}

std::string ExecutableOf(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// A request's refusal by the backend, as the reply's error.
ProtocolError Refusal(PlaceError pe, const std::string& message, int port) {
  ErrCode code = ErrCode::Failed;
  std::string fallback = "the call could not be placed";
  switch (pe) {
    case PlaceError::NoSuchPort: code = ErrCode::NoSuchPort; fallback = "no such port"; break;
    case PlaceError::PortBusy:
      code = ErrCode::PortBusy;
      fallback = "port " + std::to_string(port) + " already carries a call";
      break;
    case PlaceError::BadPath: code = ErrCode::BadPath; fallback = "unusable path"; break;
    case PlaceError::Unavailable: code = ErrCode::Unavailable; fallback = "no boards are running"; break;
    case PlaceError::None:
    case PlaceError::Failed: break;
  }
  return {code, message.empty() ? fallback : message};
}

// What the backend's threads and the server's workers hand over to the
// serving thread: a call's event, or the outcome of a request that a worker
// ran.  Shared with every sink, so a sink that fires after the server is
// gone finds it closed instead of freed.
struct Mailbox {
  struct Item {
    enum class Kind { Event, Done } kind = Kind::Event;
    std::uint64_t callNo = 0;  // 0 for the outcome of a CHECK
    CallEvent event;           // Event
    std::uint64_t connId = 0;  // Done: the connection that asked
    bool placed = false;       // Done: a CALL that the backend placed
    CallId backendId = kNoCall;
    std::string reply;         // Done: the reply line
    bool lastOfJob = true;     // Done: the job's last request (the connection goes on)
  };
  std::mutex mu;
  std::deque<Item> items;
  bool closed = false;
  int wakeFd = -1;

  ~Mailbox() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  void Post(Item item) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    items.push_back(std::move(item));
    Wake();
  }
  void Post(std::vector<Item>&& batch) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    for (Item& item : batch) items.push_back(std::move(item));
    Wake();
  }
  void PostEvent(std::uint64_t callNo, const CallEvent& ev) {
    Item item;
    item.callNo = callNo;
    item.event = ev;
    Post(std::move(item));
  }
  std::deque<Item> Take() {
    std::lock_guard<std::mutex> lock(mu);
    std::deque<Item> out;
    out.swap(items);
    return out;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    items.clear();
  }
};

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  bool discarding = false;  // inside an oversized line, until its LF
  bool eof = false;         // the client has stopped sending
  bool quit = false;        // QUIT, or closed by the server: nothing more is handled
  bool dead = false;        // to be closed now
  bool busy = false;        // a worker runs its requests; later ones wait
  Clock::time_point lastActive = Clock::now();
  std::set<std::uint64_t> calls;
};

struct CallEntry {
  std::uint64_t connId = 0;  // 0: its client has gone; events are dropped
  CallId backendId = kNoCall;
  bool pending = true;            // PlaceCall runs on a worker
  std::vector<CallEvent> held;    // events that came before PlaceCall returned
};

// CALLs and CHECKs that a connection sent one after the other, handed to
// a worker together: run in order, answered together.  A burst of calls
// from one client so costs the serving thread and a worker one hand-over
// each way, not one a request.
struct Job {
  std::uint64_t connId = 0;
  std::vector<Request> requests;
  std::vector<std::uint64_t> callNos;  // one a request; 0 for a CHECK
};

// At most this many requests a job, so that a client's long run of calls
// lets the serving thread send what is answered already.
constexpr std::size_t kMostRequestsAJob = 1024;

class Server final : public LineServer {
 public:
  Server(LineBackend& backend, std::string path, int listenFd, int lockFd, struct stat bound,
         std::shared_ptr<Mailbox> mailbox, const LineServerOptions& options)
      : backend_(backend),
        path_(std::move(path)),
        listenFd_(listenFd),
        lockFd_(lockFd),
        bound_(bound),
        mailbox_(std::move(mailbox)),
        options_(options) {
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int workers = options_.workers < 1 ? 1 : options_.workers;
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() override { Stop(); }

  const std::string& SocketPath() const override { return path_; }
  // The server made its socket's folder (a fallback): removed when it stops.
  void OwnFolder() { ownFolder_ = true; }

  void Stop() override {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
    mailbox_->Wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run();
  void Accept();
  void Refuse(int fd, const std::string& why);
  void ReadFrom(std::uint64_t id, Conn& c);
  void Process(std::uint64_t id, Conn& c);
  void Handle(std::uint64_t id, Conn& c, const Request& r);
  void Dispatch(std::uint64_t id, Conn& c, std::vector<Request>&& requests);
  bool ValidateCall(const CallRequest& call, ProtocolError* e);
  void Work();
  void RunJob(Job& job);
  Mailbox::Item RunRequest(std::uint64_t connId, const Request& request, std::uint64_t callNo);
  void StopWorkers();
  void Flush(Conn& c);
  void Send(Conn& c, const std::string& line);
  void DrainMailbox();
  void Deliver(std::uint64_t callNo, const CallEvent& ev);
  void Finished(Mailbox::Item& done);
  void CloseIdle(Clock::time_point now, int* waitMs);
  void Drop(std::uint64_t id);
  void Shutdown();

  LineBackend& backend_;
  std::string path_;
  int listenFd_;
  int lockFd_;
  int reserveFd_ = -1;  // given up to accept, and refuse, a client at the descriptor limit
  struct stat bound_;
  std::shared_ptr<Mailbox> mailbox_;
  const LineServerOptions options_;
  std::thread thread_;
  std::mutex stopMu_;
  std::atomic<bool> stop_{false};
  bool ownFolder_ = false;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<Job> jobs_;
  bool jobsStopped_ = false;
  std::vector<std::thread> workers_;

  std::map<std::uint64_t, Conn> conns_;
  std::map<std::uint64_t, CallEntry> calls_;
  std::uint64_t nextConn_ = 0;
  std::uint64_t nextCall_ = 0;
  Clock::time_point acceptPausedUntil_{};
};

void Server::Send(Conn& c, const std::string& line) {
  if (c.dead) return;
  c.out += line;
  c.out += '\n';
  if (c.out.size() > kMaxPendingOutput) c.dead = true;  // a client that does not read
}

void Server::Flush(Conn& c) {
  while (!c.dead && !c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.dead = true;
  }
}

// One line that answers no request, then the connection is closed.
void Server::Refuse(int fd, const std::string& why) {
  std::string line = FormatError({ErrCode::Unavailable, why}) + "\n";
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void Server::Accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the reserve one makes room to tell a waiting
        // client why, then the socket rests a moment.
        if (reserveFd_ >= 0) {
          ::close(reserveFd_);
          reserveFd_ = -1;
          int refused = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (refused >= 0) Refuse(refused, "too many clients: the server has no file descriptor left");
          reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (refused >= 0) continue;
        }
        acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      }
      return;  // EAGAIN, or a transient failure: poll again
    }
    if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    if (conns_.size() >= options_.maxClients) {
      Refuse(fd, "too many clients (" + std::to_string(options_.maxClients) + ")");
      continue;
    }
    // The program's own descriptors come first: a client is refused while
    // no more than the reserve is free (fdbudget.h).
    std::string spare;
    if (!norvakctl::DescriptorsToSpare(&spare)) {
      Refuse(fd, "too many clients: the server keeps its last file descriptors for the program (" + spare + ")");
      continue;
    }
    Conn c;
    c.fd = fd;
    conns_.emplace(++nextConn_, std::move(c));
  }
}

void Server::ReadFrom(std::uint64_t id, Conn& c) {
  char buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    c.dead = true;
    return;
  }
  if (n == 0) {
    c.eof = true;
    Process(id, c);
    return;
  }
  // Bytes alone do not keep a connection: only whole requests do (Process).
  c.in.append(buf, static_cast<std::size_t>(n));
  Process(id, c);
}

void Server::Process(std::uint64_t id, Conn& c) {
  std::size_t start = 0;
  bool complete = true;  // every whole line was handled
  // CALLs and CHECKs in a row go to a worker together; the line after
  // them waits for their replies, as every request waits for the one
  // before.
  std::vector<Request> toWorker;
  while (!c.quit && !c.dead) {
    if (c.busy) {
      complete = false;
      break;
    }
    std::size_t nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.in.data() + start, nl - start);
    Request r;
    ProtocolError e;
    const bool oversized = !c.discarding && line.size() + 1 > kMaxLineBytes;
    const bool parsed = !c.discarding && !oversized && ParseRequest(line, &r, &e);
    const bool forWorker = parsed && (r.verb == Verb::Call || r.verb == Verb::Check);
    if (!toWorker.empty() && (!forWorker || toWorker.size() == kMostRequestsAJob)) {
      complete = false;
      break;
    }
    c.lastActive = Clock::now();  // a whole request (or the end of an oversized one)
    if (c.discarding) {
      c.discarding = false;  // the end of an oversized line, already answered
    } else if (oversized) {
      Send(c, FormatError({ErrCode::LineTooLong, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"}));
    } else if (!parsed) {
      Send(c, FormatError(e));
    } else if (forWorker) {
      toWorker.push_back(std::move(r));
    } else {
      Handle(id, c, r);
    }
    start = nl + 1;
  }
  c.in.erase(0, start);
  if (!toWorker.empty()) {
    Dispatch(id, c, std::move(toWorker));
    complete = false;
  }
  if (!complete) return;  // the rest waits for the pending requests
  if (c.quit || c.eof) {
    c.in.clear();  // an unfinished last line is not a request
  } else if (c.discarding) {
    c.in.clear();
  } else if (c.in.size() >= kMaxLineBytes) {
    c.lastActive = Clock::now();  // answered as a request
    Send(c, FormatError({ErrCode::LineTooLong, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"}));
    c.discarding = true;
    c.in.clear();
  }
}

bool Server::ValidateCall(const CallRequest& call, ProtocolError* e) {
  int ports = backend_.PortCount();
  if (ports <= 0) {
    *e = {ErrCode::Unavailable, "no boards are running"};
    return false;
  }
  if (call.port < 1 || call.port > ports) {
    *e = {ErrCode::NoSuchPort, "port " + std::to_string(call.port) + " does not exist (ports 1 to " +
                                   std::to_string(ports) + ")"};
    return false;
  }
  return CheckCallPaths(call, e);
}

// CALL and CHECK run on a worker; the connection waits for the outcome.
void Server::Dispatch(std::uint64_t id, Conn& c, std::vector<Request>&& requests) {
  Job job;
  job.connId = id;
  job.requests = std::move(requests);
  for (const Request& r : job.requests) {
    std::uint64_t callNo = 0;
    if (r.verb == Verb::Call) {
      callNo = ++nextCall_;
      calls_[callNo] = CallEntry{id, kNoCall, true, {}};
      c.calls.insert(callNo);
    }
    job.callNos.push_back(callNo);
  }
  c.busy = true;
  std::lock_guard<std::mutex> lock(jobsMu_);
  jobs_.push_back(std::move(job));
  jobsCv_.notify_one();
}

void Server::Work() {
  std::unique_lock<std::mutex> lock(jobsMu_);
  for (;;) {
    jobsCv_.wait(lock, [&] { return jobsStopped_ || !jobs_.empty(); });
    if (jobsStopped_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    RunJob(job);
    lock.lock();
  }
}

void Server::RunJob(Job& job) {
  std::vector<Mailbox::Item> answered;
  answered.reserve(job.requests.size());
  for (std::size_t i = 0; i < job.requests.size(); ++i) {
    answered.push_back(RunRequest(job.connId, job.requests[i], job.callNos[i]));
    answered.back().lastOfJob = i + 1 == job.requests.size();
  }
  mailbox_->Post(std::move(answered));
}

Mailbox::Item Server::RunRequest(std::uint64_t connId, const Request& request, std::uint64_t callNo) {
  Mailbox::Item done;
  done.kind = Mailbox::Item::Kind::Done;
  done.callNo = callNo;
  done.connId = connId;
  const CallRequest& call = request.call;
  ProtocolError e;
  if (!ValidateCall(call, &e)) {
    done.reply = FormatError(e);
  } else if (request.verb == Verb::Check) {
    PlaceError pe = PlaceError::Failed;
    std::string message;
    done.reply = backend_.CheckCall(call, &pe, &message) ? "OK valid" : FormatError(Refusal(pe, message, call.port));
  } else {
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    CallEventSink sink = [mailbox, callNo](const CallEvent& ev) { mailbox->PostEvent(callNo, ev); };
    PlaceError pe = PlaceError::Failed;
    std::string message;
    done.backendId = backend_.PlaceCall(call, std::move(sink), &pe, &message);
    done.placed = done.backendId != kNoCall;
    done.reply = done.placed ? "OK call=" + std::to_string(callNo) : FormatError(Refusal(pe, message, call.port));
  }
  return done;
}

void Server::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    jobsStopped_ = true;
    jobs_.clear();  // not started: their connections are closed anyway
    jobsCv_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void Server::Handle(std::uint64_t id, Conn& c, const Request& r) {
  switch (r.verb) {
    case Verb::Ping:
      Send(c, "OK pong");
      break;
    case Verb::Version:
      Send(c, "OK proto=" + std::to_string(kProtocolVersion) + " server=" + LINESIM_SERVER_VERSION +
                  " revision=" + std::to_string(kProtocolRevision) + " pid=" + std::to_string(::getpid()) +
                  " exe=" + EncodeValue(ExecutableOf(::getpid())) + " idle_ms=" +
                  std::to_string(std::max(0, options_.idleTimeoutMs)));
      break;
    case Verb::Ports:
      Send(c, "OK ports=" + std::to_string(backend_.PortCount()) + " boards=" + std::to_string(backend_.BoardCount()));
      break;
    case Verb::Status: {
      if (backend_.PortCount() == 0) {
        Send(c, FormatError({ErrCode::Unavailable, "the boards are not running"}));
        break;
      }
      if (r.port > backend_.PortCount()) {
        Send(c, FormatError({ErrCode::NoSuchPort, "port " + std::to_string(r.port) + " does not exist (1.." +
                                                      std::to_string(backend_.PortCount()) + ")"}));
        break;
      }
      PortReport report;
      if (!backend_.ReportPort(r.port, &report)) {
        Send(c, FormatError({ErrCode::Failed, "the state of port " + std::to_string(r.port) + " is not known"}));
        break;
      }
      Send(c, FormatPortReport(r.port, report));
      break;
    }
    case Verb::Quit:
      Send(c, "OK bye");
      c.quit = true;
      break;
    case Verb::Call:
    case Verb::Check:
      Dispatch(id, c, {r});
      break;
    case Verb::Hangup: {
      auto it = calls_.find(r.callNo);
      if (it == calls_.end() || it->second.connId != id || it->second.pending) {
        Send(c, FormatError({ErrCode::NoSuchCall, "no call " + std::to_string(r.callNo) + " in progress on this connection"}));
        break;
      }
      backend_.EndCall(it->second.backendId);
      Send(c, "OK call=" + std::to_string(r.callNo));
      break;
    }
  }
}

// An event of a placed call goes to its connection.
void Server::Deliver(std::uint64_t callNo, const CallEvent& ev) {
  auto it = calls_.find(callNo);
  if (it == calls_.end()) return;
  if (it->second.pending) {
    it->second.held.push_back(ev);  // after the OK that PlaceCall's return brings
    return;
  }
  std::uint64_t connId = it->second.connId;
  bool ended = ev.kind == CallEventKind::Ended;
  if (ended) calls_.erase(it);
  if (connId == 0) return;
  auto cit = conns_.find(connId);
  if (cit == conns_.end()) return;
  if (ended) {
    cit->second.calls.erase(callNo);
    cit->second.lastActive = Clock::now();
  }
  Send(cit->second, FormatEvent(callNo, ev));
}

// A worker's request is answered; after the last of its job the
// connection's next requests go on.
void Server::Finished(Mailbox::Item& done) {
  auto cit = conns_.find(done.connId);
  Conn* c = cit == conns_.end() ? nullptr : &cit->second;
  if (c && done.lastOfJob) {
    c->busy = false;
    c->lastActive = Clock::now();
  }
  if (done.callNo != 0) {
    auto it = calls_.find(done.callNo);
    if (it != calls_.end()) {
      if (!done.placed) {
        calls_.erase(it);
        if (c) c->calls.erase(done.callNo);
      } else {
        CallEntry& entry = it->second;
        std::vector<CallEvent> held = std::move(entry.held);
        entry.pending = false;
        entry.backendId = done.backendId;
        if (entry.connId == 0 || !c) {
          // Its client went away meanwhile: the call ends at once.
          entry.connId = 0;
          bool ended = std::any_of(held.begin(), held.end(),
                                   [](const CallEvent& ev) { return ev.kind == CallEventKind::Ended; });
          if (ended) calls_.erase(it);
          else backend_.EndCall(done.backendId);
          return;
        }
        Send(*c, done.reply);
        for (const CallEvent& ev : held) Deliver(done.callNo, ev);
        if (done.lastOfJob) Process(done.connId, *c);
        return;
      }
    }
  }
  if (!c) return;
  Send(*c, done.reply);
  if (done.lastOfJob) Process(done.connId, *c);
}

void Server::DrainMailbox() {
  for (Mailbox::Item& item : mailbox_->Take()) {
    if (item.kind == Mailbox::Item::Kind::Done) Finished(item);
    else Deliver(item.callNo, item.event);
  }
}

// Connections with nothing going on for the idle time are closed, with a
// line that says why; *waitMs becomes the time until the next may be.
void Server::CloseIdle(Clock::time_point now, int* waitMs) {
  if (options_.idleTimeoutMs <= 0) return;
  const auto limit = std::chrono::milliseconds(options_.idleTimeoutMs);
  for (auto& [id, c] : conns_) {
    if (c.busy || c.quit || c.dead || !c.calls.empty() || !c.out.empty()) continue;
    auto due = c.lastActive + limit;
    if (due <= now) {
      int ms = options_.idleTimeoutMs;
      std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      Send(c, FormatError({ErrCode::Unavailable, "idle for " + span + ": connection closed"}));
      c.quit = true;
      c.in.clear();
      *waitMs = 0;  // closed after this round's writes
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    if (*waitMs < 0 || left < *waitMs) *waitMs = static_cast<int>(left);
  }
}

// Closes a connection; the calls that it placed are ended (their caller
// hangs up) and their remaining events are dropped.  A call still being
// placed is ended once PlaceCall returns.
void Server::Drop(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::set<std::uint64_t> calls = std::move(it->second.calls);
  ::close(it->second.fd);
  conns_.erase(it);
  for (std::uint64_t n : calls) {
    auto cit = calls_.find(n);
    if (cit == calls_.end()) continue;
    cit->second.connId = 0;
    if (!cit->second.pending) backend_.EndCall(cit->second.backendId);
  }
}

void Server::Shutdown() {
  // Requests in progress finish first; calls that they placed end with
  // the others.
  StopWorkers();
  for (Mailbox::Item& item : mailbox_->Take()) {
    if (item.kind != Mailbox::Item::Kind::Done || !item.placed) continue;
    auto it = calls_.find(item.callNo);
    if (it != calls_.end()) {
      it->second.pending = false;
      it->second.backendId = item.backendId;
    }
  }
  for (auto& [n, entry] : calls_)
    if (!entry.pending) backend_.EndCall(entry.backendId);
  calls_.clear();
  mailbox_->Close();
  for (auto& [id, c] : conns_) {
    Flush(c);
    ::close(c.fd);
  }
  conns_.clear();
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_.st_dev && now.st_ino == bound_.st_ino)
    ::unlink(path_.c_str());
  ::close(listenFd_);
  if (reserveFd_ >= 0) ::close(reserveFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
  if (ownFolder_) {
    ::unlink((path_ + ".lock").c_str());
    ::rmdir(DirOf(path_).c_str());
  }
}

void Server::Run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  while (!stop_) {
    auto now = Clock::now();
    int waitMs = -1;
    CloseIdle(now, &waitMs);
    for (auto& [id, c] : conns_) Flush(c);
    fds.clear();
    ids.clear();
    bool accepting = now >= acceptPausedUntil_;
    if (!accepting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil_ - now).count() + 1;
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
    }
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    fds.push_back({mailbox_->wakeFd, POLLIN, 0});
    for (auto& [id, c] : conns_) {
      short ev = 0;
      bool reading = !c.eof && !c.quit;
      if (reading && !c.busy) ev |= POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      // A client that has stopped sending is not watched for its hang-up
      // (poll would report it again and again) until there is output.
      fds.push_back({reading || ev ? c.fd : -1, ev, 0});
      ids.push_back(id);
    }
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(mailbox_->wakeFd, &count, sizeof count);
    }
    DrainMailbox();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = conns_.find(ids[i]);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      short rev = fds[i + 2].revents;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        if (!c.eof && !c.quit) ReadFrom(ids[i], c);
        else if (rev & (POLLHUP | POLLERR)) c.dead = true;
      }
    }
    if (fds[0].revents & POLLIN) Accept();
    // Events that the requests just produced go out after their replies.
    DrainMailbox();
    std::vector<std::uint64_t> gone;
    for (auto& [id, c] : conns_) {
      Flush(c);
      // A client that has stopped sending is served until its requests are
      // answered and its output is written; a client that has gone is
      // dropped at once.
      if (c.dead || ((c.eof || c.quit) && !c.busy && c.out.empty())) gone.push_back(id);
    }
    for (std::uint64_t id : gone) Drop(id);
  }
  Shutdown();
}

bool OwnedPrivateDirectory(const std::string& dir, std::string* error) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    SetError(error, SysError("socket directory " + dir));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    SetError(error, "socket directory " + dir + " is a symbolic link");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, "socket directory " + dir + " is not a directory");
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    SetError(error, "socket directory " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                        std::to_string(::geteuid()));
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    SetError(error, "socket directory " + dir + " is writable by group or others");
    return false;
  }
  return true;
}

bool FitsSunPath(const std::string& p) { return p.size() < sizeof(sockaddr_un{}.sun_path); }

sockaddr_un Address(const std::string& p) {
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

// True when a server accepts connections on the socket at path.
bool SomeoneListens(const std::string& path, int* err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  sockaddr_un a = Address(path);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0;
}

}  // namespace

std::string DefaultSocketPath() {
  const char* env = std::getenv(kSocketEnv);
  if (env && *env) return env;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/norvak/line.sock";
  return "/tmp/norvak-" + std::to_string(::geteuid()) + "/line.sock";
}

bool PrepareSocketDirectory(const std::string& socketPath, std::string* error) {
  std::string dir = DirOf(socketPath);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      SetError(error, SysError("socket directory " + dir));
      return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      SetError(error, SysError("cannot create socket directory " + dir));
      return false;
    }
  }
  return OwnedPrivateDirectory(dir, error);
}

std::string TmpSocketPath(const std::string& tmpBase) {
  return tmpBase + "/norvak-" + std::to_string(::geteuid()) + "/line.sock";
}

std::string ClientSocketPath(const std::string& defaultPath, const std::string& tmpBase) {
  if (defaultPath != TmpSocketPath(tmpBase)) return defaultPath;
  int err = 0;
  if (OwnedPrivateDirectory(DirOf(defaultPath), nullptr) && SomeoneListens(defaultPath, &err)) return defaultPath;
  // The fallback folders: tmpBase/norvak-$UID-XXXXXX, this user's and
  // private (nobody else can make such a folder of ours), newest first.
  const std::string prefix = "norvak-" + std::to_string(::geteuid()) + "-";
  std::vector<std::pair<std::int64_t, std::string>> found;
  if (DIR* d = ::opendir(tmpBase.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) continue;
      std::string dir = tmpBase + "/" + name;
      struct stat st {};
      if (!OwnedPrivateDirectory(dir, nullptr) || ::lstat(dir.c_str(), &st) != 0) continue;
      found.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         dir + "/line.sock");
    }
    ::closedir(d);
  }
  std::sort(found.rbegin(), found.rend());
  for (const auto& [when, sock] : found)
    if (SomeoneListens(sock, &err)) return sock;
  return defaultPath;
}

std::string LineServerHolder(const std::string& socketPath) {
  std::string lockPath = socketPath + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string holder;
  // Only a held lock names a live server; its file outlives the server.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long long pid = 0;
    std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (ParseDecimal(text, 1, 4194304, &pid)) {
      std::string exe = ExecutableOf(static_cast<pid_t>(pid));
      holder = "process " + std::to_string(pid) + " (" + (exe.empty() ? std::string("executable unknown") : exe) + ")";
    }
  }
  ::close(fd);
  return holder;
}

std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string path, std::string* error) {
  return StartLineServer(backend, std::move(path), LineServerOptions{}, error);
}

std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string path, const LineServerOptions& options,
                                            std::string* error) {
  if (path.empty()) path = DefaultSocketPath();
  if (path.front() != '/') {
    SetError(error, "socket path " + path + " is not absolute");
    return nullptr;
  }
  if (!FitsSunPath(path)) {
    SetError(error, "socket path " + path + " is too long for a Unix socket");
    return nullptr;
  }
  if (!PrepareSocketDirectory(path, error)) return nullptr;

  // The lock serialises servers that start at the same moment; it is held
  // while serving and its file is left in place.
  std::string lockPath = path + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    SetError(error, SysError("cannot open " + lockPath));
    return nullptr;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    std::string holder = LineServerHolder(path);
    SetError(error, holder.empty() ? "another line server is serving " + path : holder + " serves " + path);
    return nullptr;
  }
  // The lock file names its holder, for the next server that finds it held.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd, 0) != 0 || ::pwrite(lockFd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Naming the holder is a courtesy; serving goes on without it.
  }
  auto fail = [&](const std::string& text) -> std::unique_ptr<LineServer> {
    SetError(error, text);
    ::close(lockFd);
    return nullptr;
  };

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket; it is left alone");
    if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user; it is left alone");
    int err = 0;
    if (SomeoneListens(path, &err)) return fail("another line server is listening on " + path);
    if (err != ECONNREFUSED) return fail(std::string("cannot probe ") + path + ": " + std::strerror(err));
  } else if (errno != ENOENT) {
    return fail(SysError(path));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(SysError("socket"));
  auto failFd = [&](const std::string& text) {
    ::close(fd);
    return fail(text);
  };

  // Bound under a temporary name, made 0600, then renamed over the path:
  // the socket never appears at the path with a wider mode, and a stale
  // socket is replaced in one step.
  std::string tmp = DirOf(path) + "/.line." + std::to_string(::getpid()) + ".tmp";
  bool viaTemp = FitsSunPath(tmp);
  std::string bindPath = viaTemp ? tmp : path;
  if (viaTemp) ::unlink(tmp.c_str());
  else ::unlink(path.c_str());  // stale, checked above
  sockaddr_un a = Address(bindPath);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failFd(SysError("cannot bind " + bindPath));
  if (::chmod(bindPath.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    std::string text = SysError("cannot prepare " + bindPath);
    ::unlink(bindPath.c_str());
    return failFd(text);
  }
  if (viaTemp && ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = SysError("cannot move the socket to " + path);
    ::unlink(tmp.c_str());
    return failFd(text);
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) return failFd(SysError(path));

  auto mailbox = std::make_shared<Mailbox>();
  mailbox->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mailbox->wakeFd < 0) {
    std::string text = SysError("eventfd");
    ::unlink(path.c_str());
    return failFd(text);
  }
  return std::make_unique<Server>(backend, path, fd, lockFd, bound, std::move(mailbox), options);
}

std::unique_ptr<LineServer> StartLineServerOrFallback(LineBackend& backend, const std::string& socketPath,
                                                      const std::string& tmpBase, const LineServerOptions& options,
                                                      std::string* notice, std::string* error) {
  const std::string path = socketPath.empty() ? DefaultSocketPath() : socketPath;
  std::string unfit;
  if (path != TmpSocketPath(tmpBase) || PrepareSocketDirectory(path, &unfit))
    return StartLineServer(backend, path, options, error);
  // Somebody else's folder, or one open to others, at the shared place:
  // left alone; the channel is served from a folder only this user has.
  std::string tmpl = tmpBase + "/norvak-" + std::to_string(::geteuid()) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    SetError(error, unfit + "; " + SysError("cannot make a private folder " + tmpl));
    return nullptr;
  }
  std::string fallback = tmpl + "/line.sock";
  auto server = StartLineServer(backend, fallback, options, error);
  if (!server) {
    ::rmdir(tmpl.c_str());
    if (error) *error = unfit + "; " + *error;
    return nullptr;
  }
  static_cast<Server*>(server.get())->OwnFolder();
  SetError(notice, unfit + ": it is left alone, and the line channel is served on " + fallback + " instead");
  return server;
}

}  // namespace linesim
