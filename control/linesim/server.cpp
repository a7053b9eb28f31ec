// The line channel's server: socket setup and the poll-based serving thread.
#include "control/linesim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

#include "control/linesim/protocol.h"

#ifndef LINESIM_SERVER_VERSION
#define LINESIM_SERVER_VERSION "0"
#endif

namespace linesim {
namespace {

constexpr std::size_t kMaxPendingOutput = 1u << 20;  // per connection
constexpr std::size_t kMaxClients = 64;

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

// Events handed over by the backend's threads to the serving thread.  Shared
// with every sink, so a sink that fires after the server is gone finds it
// closed instead of freed.
struct Mailbox {
  struct Item {
    std::uint64_t callNo;
    CallEvent event;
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
  void Post(std::uint64_t callNo, const CallEvent& ev) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    items.push_back(Item{callNo, ev});
    Wake();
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
  bool readClosed = false;  // end of file seen, or QUIT: nothing more is read
  bool dead = false;        // to be closed now
  std::set<std::uint64_t> calls;
};

struct CallEntry {
  std::uint64_t connId = 0;  // 0: its client has gone; events are dropped
  CallId backendId = kNoCall;
};

class Server final : public LineServer {
 public:
  Server(LineBackend& backend, std::string path, int listenFd, int lockFd, struct stat bound,
         std::shared_ptr<Mailbox> mailbox)
      : backend_(backend),
        path_(std::move(path)),
        listenFd_(listenFd),
        lockFd_(lockFd),
        bound_(bound),
        mailbox_(std::move(mailbox)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() override { Stop(); }

  const std::string& SocketPath() const override { return path_; }

  void Stop() override {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
    mailbox_->Wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run();
  void Accept();
  void ReadFrom(std::uint64_t id, Conn& c);
  void Process(std::uint64_t id, Conn& c);
  void Handle(std::uint64_t id, Conn& c, std::string_view line);
  void HandleCall(std::uint64_t id, Conn& c, const Request& r);
  bool ValidateCall(const CallRequest& call, ProtocolError* e);
  void Flush(Conn& c);
  void Send(Conn& c, const std::string& line);
  void DrainMailbox();
  void Drop(std::uint64_t id);
  void Shutdown();

  LineBackend& backend_;
  std::string path_;
  int listenFd_;
  int lockFd_;
  struct stat bound_;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
  std::mutex stopMu_;
  std::atomic<bool> stop_{false};

  std::map<std::uint64_t, Conn> conns_;
  std::map<std::uint64_t, CallEntry> calls_;
  std::uint64_t nextConn_ = 0;
  std::uint64_t nextCall_ = 0;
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

void Server::Accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a transient failure: poll again
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    if (conns_.size() >= kMaxClients) {
      std::string line = FormatError({ErrCode::Unavailable, "too many clients"}) + "\n";
      [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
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
    c.readClosed = true;
    return;
  }
  c.in.append(buf, static_cast<std::size_t>(n));
  Process(id, c);
}

void Server::Process(std::uint64_t id, Conn& c) {
  std::size_t start = 0;
  while (!c.readClosed && !c.dead) {
    std::size_t nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.in.data() + start, nl - start);
    if (c.discarding) {
      c.discarding = false;  // the end of an oversized line, already answered
    } else if (line.size() + 1 > kMaxLineBytes) {
      Send(c, FormatError({ErrCode::LineTooLong, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"}));
    } else {
      Handle(id, c, line);
    }
    start = nl + 1;
  }
  c.in.erase(0, start);
  if (c.readClosed) {
    c.in.clear();
  } else if (c.discarding) {
    c.in.clear();
  } else if (c.in.size() >= kMaxLineBytes) {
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

void Server::HandleCall(std::uint64_t id, Conn& c, const Request& r) {
  ProtocolError e;
  if (!ValidateCall(r.call, &e)) {
    Send(c, FormatError(e));
    return;
  }
  // A refusal of the backend, as the reply's error.
  auto refused = [&](PlaceError pe, const std::string& message) {
    ErrCode code = ErrCode::Failed;
    std::string fallback = "the call could not be placed";
    switch (pe) {
      case PlaceError::NoSuchPort: code = ErrCode::NoSuchPort; fallback = "no such port"; break;
      case PlaceError::PortBusy:
        code = ErrCode::PortBusy;
        fallback = "port " + std::to_string(r.call.port) + " already carries a call";
        break;
      case PlaceError::BadPath: code = ErrCode::BadPath; fallback = "unusable path"; break;
      case PlaceError::Unavailable: code = ErrCode::Unavailable; fallback = "no boards are running"; break;
      case PlaceError::None:
      case PlaceError::Failed: break;
    }
    Send(c, FormatError({code, message.empty() ? fallback : message}));
  };
  if (r.verb == Verb::Check) {
    PlaceError pe = PlaceError::Failed;
    std::string message;
    if (backend_.CheckCall(r.call, &pe, &message))
      Send(c, "OK valid");
    else
      refused(pe, message);
    return;
  }
  std::uint64_t callNo = ++nextCall_;
  std::shared_ptr<Mailbox> mailbox = mailbox_;
  CallEventSink sink = [mailbox, callNo](const CallEvent& ev) { mailbox->Post(callNo, ev); };
  PlaceError pe = PlaceError::Failed;
  std::string message;
  CallId backendId = backend_.PlaceCall(r.call, std::move(sink), &pe, &message);
  if (backendId == kNoCall) {
    refused(pe, message);
    return;
  }
  calls_[callNo] = CallEntry{id, backendId};
  c.calls.insert(callNo);
  Send(c, "OK call=" + std::to_string(callNo));
}

void Server::Handle(std::uint64_t id, Conn& c, std::string_view line) {
  Request r;
  ProtocolError e;
  if (!ParseRequest(line, &r, &e)) {
    Send(c, FormatError(e));
    return;
  }
  switch (r.verb) {
    case Verb::Ping:
      Send(c, "OK pong");
      break;
    case Verb::Version:
      Send(c, "OK proto=" + std::to_string(kProtocolVersion) + " server=" + LINESIM_SERVER_VERSION);
      break;
    case Verb::Ports:
      Send(c, "OK ports=" + std::to_string(backend_.PortCount()) + " boards=" + std::to_string(backend_.BoardCount()));
      break;
    case Verb::Quit:
      Send(c, "OK bye");
      c.readClosed = true;
      break;
    case Verb::Call:
    case Verb::Check:
      HandleCall(id, c, r);
      break;
    case Verb::Hangup: {
      auto it = calls_.find(r.callNo);
      if (it == calls_.end() || it->second.connId != id) {
        Send(c, FormatError({ErrCode::NoSuchCall, "no call " + std::to_string(r.callNo) + " in progress on this connection"}));
        break;
      }
      backend_.EndCall(it->second.backendId);
      Send(c, "OK call=" + std::to_string(r.callNo));
      break;
    }
  }
}

void Server::DrainMailbox() {
  for (Mailbox::Item& item : mailbox_->Take()) {
    auto it = calls_.find(item.callNo);
    if (it == calls_.end()) continue;
    std::uint64_t connId = it->second.connId;
    if (item.event.kind == CallEventKind::Ended) calls_.erase(it);
    if (connId == 0) continue;
    auto cit = conns_.find(connId);
    if (cit == conns_.end()) continue;
    if (item.event.kind == CallEventKind::Ended) cit->second.calls.erase(item.callNo);
    Send(cit->second, FormatEvent(item.callNo, item.event));
  }
}

// Closes a connection; the calls that it placed are ended (their caller
// hangs up) and their remaining events are dropped.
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
    backend_.EndCall(cit->second.backendId);
  }
}

void Server::Shutdown() {
  for (auto& [n, entry] : calls_) backend_.EndCall(entry.backendId);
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
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Server::Run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  while (!stop_) {
    fds.clear();
    ids.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({mailbox_->wakeFd, POLLIN, 0});
    for (auto& [id, c] : conns_) {
      short ev = 0;
      if (!c.readClosed) ev |= POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
      ids.push_back(id);
    }
    int n = ::poll(fds.data(), fds.size(), -1);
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
        if (!c.readClosed) ReadFrom(ids[i], c);
        else if (rev & (POLLHUP | POLLERR)) c.dead = true;
      }
    }
    if (fds[0].revents & POLLIN) Accept();
    // Events that the requests just produced go out after their replies.
    DrainMailbox();
    std::vector<std::uint64_t> gone;
    for (auto& [id, c] : conns_) {
      Flush(c);
      // A client that has stopped sending is served until its output is
      // written; a client that has gone is dropped at once.
      if (c.dead || (c.readClosed && c.out.empty())) gone.push_back(id);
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

std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string path, std::string* error) {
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
    SetError(error, "another line server is serving " + path);
    ::close(lockFd);
    return nullptr;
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
  return std::make_unique<Server>(backend, path, fd, lockFd, bound, std::move(mailbox));
}

}  // namespace linesim
