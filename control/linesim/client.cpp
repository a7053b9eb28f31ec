// Client side of the line channel.
#include "control/linesim/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace linesim {

// Talks to the channel over a Unix stream socket with blocking calls. Connect hands an open socket
// to the object, whose destructor closes it; sending goes straight to the socket, while ReadLine
// collects received bytes in buffer_ and cuts lines from it. The buffer outlives each call, so
// bytes behind a line's LF serve the next one.
std::unique_ptr<LineConnection> LineConnection::Connect(const std::string& path, std::string* error,
                                                        int* errnoOut) {
  auto fail = [&](int err, const std::string& text) -> std::unique_ptr<LineConnection> {
    if (errnoOut) *errnoOut = err;
    if (error) *error = text;
    return nullptr;
  };
  sockaddr_un a {};
  // The path must leave room for its NUL, which the memcpy below copies too: a 108-byte sun_path
  // takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof a.sun_path) return fail(ENAMETOOLONG, "bad socket path '" + path + "'");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno, std::string("socket: ") + std::strerror(errno));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(err, path + ": " + std::strerror(err));
  }
  if (errnoOut) *errnoOut = 0;
  return std::unique_ptr<LineConnection>(new LineConnection(fd));
}

LineConnection::~LineConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineConnection::SendLine(std::string_view line) {
  std::string s(line);
  s += '\n';
  return SendRaw(s);
}

bool LineConnection::HasLine() const { return buffer_.find('\n') != std::string::npos; }

int LineConnection::ReadLine(std::string* line, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that interrupted polls and partial lines do not extend the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line->assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return 1;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      // Past the deadline the socket is still looked at once, without
      // waiting: a line that has arrived is returned.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(left < 0 ? 0 : left);
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means that the peer closed the connection.
    if (n <= 0) return -1;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace linesim
