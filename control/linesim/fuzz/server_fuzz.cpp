// Fuzzes the line server (server.h) with the input as what one client
// sends on a connection: any bytes, split into lines by the server, over a
// real Unix socket, against a backend whose calls end at once.  Beyond "no
// crash" it checks what the client gets back: printable lines of at most
// 4096 bytes, each a reply that ParseReply reads; exactly one OK or ERR per
// request line (an oversized line, its LF included, gets one ERR 408), in
// order, none after the reply to QUIT; a refusal that the request parser
// already gives carries its code; the events of a call only after the OK
// that placed it and never after its END; and the connection closed by the
// server once the client has sent everything.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/linesim/protocol.h"
#include "control/linesim/server.h"
#include "tests/fuzz/fuzz_check.h"

using namespace linesim;

namespace {

constexpr int kPorts = 4;
constexpr int kReplyWaitMs = 10000;

// Calls that end as soon as they are placed: answered, then completed.
class InstantBackend final : public LineBackend {
 public:
  int PortCount() const override { return kPorts; }
  int BoardCount() const override { return 1; }
  CallId PlaceCall(const CallRequest&, CallEventSink sink, PlaceError*, std::string*) override {
    CallId id = ++next_;
    CallEvent ev;
    ev.kind = CallEventKind::Answered;
    sink(ev);
    ev.kind = CallEventKind::Ended;
    ev.result = CallResult::Completed;
    sink(ev);
    return id;
  }
  bool EndCall(CallId) override { return false; }

 private:
  std::atomic<CallId> next_{0};
};

std::string gDir;
InstantBackend* gBackend = nullptr;
std::unique_ptr<LineServer> gServer;

bool Printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

struct Expected {
  std::size_t replies = 0;             // OK or ERR lines
  std::vector<int> parseErrors;        // per request: the parser's code, 0 when it parses
};

// What the server must answer, by the protocol: the request lines up to the
// first QUIT that parses; a trailing unfinished line only when it is already
// too long.
Expected Expect(const std::string& input) {
  Expected e;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = input.find('\n', start);
    if (nl == std::string::npos) {
      if (input.size() - start >= kMaxLineBytes) {
        ++e.replies;
        e.parseErrors.push_back(static_cast<int>(ErrCode::LineTooLong));
      }
      break;
    }
    std::string_view line(input.data() + start, nl - start);
    ++e.replies;
    if (line.size() + 1 > kMaxLineBytes) {
      e.parseErrors.push_back(static_cast<int>(ErrCode::LineTooLong));
    } else {
      Request r;
      ProtocolError pe;
      bool ok = ParseRequest(line, &r, &pe);
      e.parseErrors.push_back(ok ? 0 : static_cast<int>(pe.code));
      if (ok && r.verb == Verb::Quit) break;
    }
    start = nl + 1;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/server_fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  gDir = tmpl;
  gBackend = new InstantBackend;
  std::string error;
  LineServerOptions options;
  options.idleTimeoutMs = 0;
  gServer = StartLineServer(*gBackend, gDir + "/line.sock", options, &error);
  if (!gServer) {
    std::fprintf(stderr, "server_fuzz: no server: %s\n", error.c_str());
    std::abort();
  }
  std::atexit([] {
    gServer.reset();
    delete gBackend;
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0, "socket: %s", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, gServer->SocketPath().c_str(), sizeof addr.sun_path - 1);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect: %s",
             std::strerror(errno));

  // Send everything, then half-close; read until the server closes.
  std::string received;
  std::size_t sent = 0;
  bool writeClosed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  for (;;) {
    if (sent == input.size() && !writeClosed) {
      ::shutdown(fd, SHUT_WR);
      writeClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writeClosed ? 0 : POLLOUT)), 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    FUZZ_CHECK(left > 0, "the server did not close the connection within %d ms (%zu of %zu bytes sent)",
               kReplyWaitMs, sent, input.size());
    int n = ::poll(&p, 1, left);
    if (n <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t k = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (k > 0) sent += static_cast<std::size_t>(k);
      else if (k < 0 && errno != EAGAIN && errno != EINTR) writeClosed = true;  // closed by the server (QUIT)
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k > 0) received.append(buf, static_cast<std::size_t>(k));
      else if (k == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd);

  Expected want = Expect(input);
  std::size_t replies = 0;
  std::set<std::uint64_t> placed, ended;
  std::size_t start = 0;
  FUZZ_CHECK(received.empty() || received.back() == '\n', "the last line from the server has no LF");
  while (start < received.size()) {
    std::size_t nl = received.find('\n', start);
    std::string line = received.substr(start, nl - start);
    start = nl + 1;
    FUZZ_CHECK(line.size() + 1 <= kMaxLineBytes && Printable(line), "server line of %zu bytes not printable",
               line.size());
    Reply r;
    FUZZ_CHECK(ParseReply(line, &r), "'%s' is not a reply", line.c_str());
    switch (r.kind) {
      case Reply::Kind::Ok:
      case Reply::Kind::Err: {
        FUZZ_CHECK(replies < want.replies, "reply %zu '%s' to %zu requests", replies + 1, line.c_str(),
                   want.replies);
        int parseError = want.parseErrors[replies];
        if (parseError != 0)
          FUZZ_CHECK(r.kind == Reply::Kind::Err && r.errCode == parseError, "request %zu: '%s', the parser says %d",
                     replies + 1, line.c_str(), parseError);
        if (r.kind == Reply::Kind::Ok && line.rfind("OK call=", 0) == 0) {
          auto it = r.fields.find("call");
          FUZZ_CHECK(it != r.fields.end(), "'%s' without its call", line.c_str());
          placed.insert(std::stoull(it->second));
        }
        ++replies;
        break;
      }
      case Reply::Kind::Event:
      case Reply::Kind::End:
        FUZZ_CHECK(placed.count(r.callNo) == 1, "'%s' before the call's OK", line.c_str());
        FUZZ_CHECK(ended.count(r.callNo) == 0, "'%s' after the call's END", line.c_str());
        if (r.kind == Reply::Kind::End) ended.insert(r.callNo);
        break;
    }
  }
  FUZZ_CHECK(replies == want.replies, "%zu replies to %zu requests", replies, want.replies);
  return 0;
}
