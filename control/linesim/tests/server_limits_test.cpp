// The line server at its limits: a request that takes long, the process's
// descriptor limit, idle and surplus clients, and which process serves.
// A binary of its own, since one test lowers the process's RLIMIT_NOFILE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "fake_server_test.h"
#include "control/board/fdbudget.h"
#include "control/linesim/client.h"
#include "control/linesim/protocol.h"
#include "control/linesim/server.h"

namespace linesim {
namespace {

using testing::FakeBackend;

constexpr int kWaitMs = 5000;

// A backend whose CHECK and CALL take as long as the test wants: each waits
// until the gate opens, as a decode of a long file would.
class GatedBackend : public FakeBackend {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return entered_ >= n; });
  }
  bool CheckCall(const CallRequest& r, PlaceError* e, std::string* m) const override {
    Wait();
    return FakeBackend::CheckCall(r, e, m);
  }
  CallId PlaceCall(const CallRequest& r, CallEventSink sink, PlaceError* e, std::string* m) override {
    Wait();
    return FakeBackend::PlaceCall(r, std::move(sink), e, m);
  }

 private:
  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  bool open_ = false;
};

class LimitsTest : public testing::FakeServerTest {
 protected:
  LimitsTest() : FakeServerTest("/tmp/linesim-limits-XXXXXX") {}
  static std::string Read(LineConnection& c, int ms = kWaitMs) {
    std::string line;
    int rc = c.ReadLine(&line, ms);
    if (rc == 0) return "<timeout>";
    if (rc < 0) return "<closed>";
    return line;
  }
  static std::string Ask(LineConnection& c, const std::string& line) {
    EXPECT_TRUE(c.SendLine(line));
    return Read(c);
  }
  std::unique_ptr<LineServer> StartWith(LineBackend& backend, const LineServerOptions& options) {
    std::string err;
    auto s = StartLineServer(backend, path_, options, &err);
    EXPECT_TRUE(s) << err;
    return s;
  }
};

TEST_F(LimitsTest, SlowRequestLeavesOtherClientsServed) {
  GatedBackend gated;
  auto server = StartWith(gated, {});
  ASSERT_TRUE(server);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  // A's CHECK hangs in the backend; its PING, sent behind it, waits for it.
  ASSERT_TRUE(a->SendRaw("CHECK port=1\nPING\n"));
  ASSERT_TRUE(gated.WaitEntered(1));
  EXPECT_EQ(Ask(*b, "PING"), "OK pong");
  EXPECT_EQ(Ask(*b, "PORTS"), "OK ports=8 boards=2");
  EXPECT_EQ(Read(*a, 100), "<timeout>");
  gated.Open();
  EXPECT_EQ(Read(*a), "OK valid");
  EXPECT_EQ(Read(*a), "OK pong");
}

TEST_F(LimitsTest, SlowCallOfEachClientRunsAtOnce) {
  GatedBackend gated;
  auto server = StartWith(gated, {});
  ASSERT_TRUE(server);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendLine("CALL port=1"));
  ASSERT_TRUE(b->SendLine("CALL port=2"));
  EXPECT_TRUE(gated.WaitEntered(2)) << "the second request waited for the first";
  gated.Open();
  EXPECT_EQ(Read(*a).rfind("OK call=", 0), 0u);
  EXPECT_EQ(Read(*b).rfind("OK call=", 0), 0u);
}

TEST_F(LimitsTest, ClientGoneWhileItsCallIsPlacedEndsTheCall) {
  GatedBackend gated;
  auto server = StartWith(gated, {});
  ASSERT_TRUE(server);
  {
    auto a = Connect();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->SendLine("CALL port=3"));
    ASSERT_TRUE(gated.WaitEntered(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server sees it go
  gated.Open();
  EXPECT_TRUE(gated.WaitForEndCalls(1));
  ASSERT_EQ(gated.Requests().size(), 1u);
}

TEST_F(LimitsTest, StopWaitsForARequestInProgressAndEndsItsCall) {
  GatedBackend gated;
  auto server = StartWith(gated, {});
  ASSERT_TRUE(server);
  auto a = Connect();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SendLine("CALL port=4"));
  ASSERT_TRUE(gated.WaitEntered(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gated.Open();
  });
  server->Stop();
  opener.join();
  EXPECT_EQ(gated.EndCalls(), 1);
}

// The CPU time of this process, user and system, in ms.
double CpuMs() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A client socket connected without blocking (the connection waits in the
// listening socket's backlog until the server accepts it).
int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadRawLine(int fd, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got.substr(0, got.find('\n'));
}

TEST_F(LimitsTest, AtTheDescriptorLimitClientsAreRefusedWithoutSpinning) {
  Start();
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor the process may have is taken, then two slots are
  // handed to clients: the server has none left for accepting them.
  int highest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers{highest};
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  close(fillers.back());
  fillers.pop_back();
  int first = ConnectRaw(path_);
  // While its connection waits, the server must not spin on the listening
  // socket.
  double cpu0 = CpuMs();
  auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  double cpuMs = CpuMs() - cpu0;
  double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  std::string firstLine = first >= 0 ? ReadRawLine(first, kWaitMs) : "<no socket>";
  // And so on for the next one.
  close(fillers.back());
  fillers.pop_back();
  int second = ConnectRaw(path_);
  std::string secondLine = second >= 0 ? ReadRawLine(second, kWaitMs) : "<no socket>";

  if (first >= 0) close(first);
  if (second >= 0) close(second);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(firstLine, "ERR 503 too many clients: the server has no file descriptor left");
  EXPECT_EQ(secondLine, "ERR 503 too many clients: the server has no file descriptor left");
  EXPECT_LT(cpuMs, wallMs / 4) << "the server busy-loops at the descriptor limit";
  // With descriptors again, clients are served.
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "PING"), "OK pong");
}

// Idle clients at a low limit (45 of them, as many as a desktop session's
// small limit leaves room for): the server refuses clients while no more
// than the reserve of descriptors is free, each with a line that says so,
// and the process keeps its reserve for the program.
TEST_F(LimitsTest, ClientsAreRefusedBeforeTheProgramsReserveIsTaken) {
  Start();
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::int64_t open = norvakctl::OpenDescriptors();
  ASSERT_GT(open, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 48);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::int64_t reserve = norvakctl::DescriptorReserve();
  int served = 0, refused = 0, unconnected = 0;
  std::vector<int> idle;
  std::string refusal;
  for (int i = 0; i < 45; ++i) {
    int fd = ConnectRaw(path_);
    if (fd < 0) {
      ++unconnected;
      continue;
    }
    [[maybe_unused]] ssize_t n = send(fd, "PING\n", 5, MSG_NOSIGNAL);
    std::string line = ReadRawLine(fd, kWaitMs);
    if (line == "OK pong") {
      ++served;
      idle.push_back(fd);
    } else {
      ++refused;
      refusal = line;
      close(fd);
    }
  }
  const std::int64_t freeAfter = norvakctl::FreeDescriptors();
  for (int fd : idle) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(unconnected, 0) << "the process ran out of descriptors";
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(refusal.rfind("ERR 503 too many clients: the server keeps its last file descriptors for the program (", 0), 0u)
      << refusal;
  // This process holds both ends of each served client: the reserve is
  // kept but for the last client's own end.
  EXPECT_GE(freeAfter, reserve - 1);
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "PING"), "OK pong");
}

// A client that trickles bytes without ever completing a request is idle:
// bytes do not keep a connection, only whole requests do.
TEST_F(LimitsTest, TricklingClientIsClosedAsIdle) {
  LineServerOptions options;
  options.idleTimeoutMs = 300;
  auto server = StartWith(backend_, options);
  ASSERT_TRUE(server);
  auto keeps = Connect();     // whole requests, one every 100 ms
  int trickler = ConnectRaw(path_);  // one byte every 50 ms, never a whole line
  ASSERT_TRUE(keeps);
  ASSERT_GE(trickler, 0);
  std::string closedWith;
  for (int i = 0; i < 30 && closedWith.empty(); ++i) {
    [[maybe_unused]] ssize_t n = send(trickler, "x", 1, MSG_NOSIGNAL);
    if (i % 2 == 0) EXPECT_EQ(Ask(*keeps, "PING"), "OK pong") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closedWith = ReadRawLine(trickler, 1);
  }
  close(trickler);
  EXPECT_EQ(closedWith, "ERR 503 idle for 300 ms: connection closed");
  EXPECT_EQ(Ask(*keeps, "PING"), "OK pong");
}

TEST_F(LimitsTest, IdleClientsAreClosedAndSurplusClientsRefused) {
  LineServerOptions options;
  options.idleTimeoutMs = 400;
  auto server = StartWith(backend_, options);
  ASSERT_TRUE(server);
  // One client with a call in progress is not idle, however long it waits.
  auto busy = Connect();
  ASSERT_TRUE(busy);
  ASSERT_EQ(Ask(*busy, "CALL port=1").rfind("OK call=", 0), 0u);
  std::vector<std::unique_ptr<LineConnection>> idle;
  for (std::size_t i = 1; i < options.maxClients; ++i) {
    idle.push_back(Connect());
    ASSERT_TRUE(idle.back());
    ASSERT_EQ(Ask(*idle.back(), "PING"), "OK pong") << "client " << i;
  }
  // Every slot is taken: one more is told so, without asking.
  auto surplus = Connect();
  ASSERT_TRUE(surplus);
  EXPECT_EQ(Read(*surplus), "ERR 503 too many clients (64)");
  EXPECT_EQ(Read(*surplus), "<closed>");
  // The idle ones are closed, each with the reason.
  for (auto& c : idle) {
    EXPECT_EQ(Read(*c), "ERR 503 idle for 400 ms: connection closed");
    EXPECT_EQ(Read(*c), "<closed>");
  }
  EXPECT_EQ(Read(*busy, 200), "<timeout>");
  EXPECT_EQ(Ask(*busy, "PING"), "OK pong");
  auto late = Connect();
  ASSERT_TRUE(late);
  EXPECT_EQ(Ask(*late, "PING"), "OK pong");
}

TEST_F(LimitsTest, TheServingProcessIsNamed) {
  Start();
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string self = "process " + std::to_string(getpid()) + " (" + exe + ")";
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string line = Ask(*c, "VERSION");
  Reply r;
  ASSERT_TRUE(ParseReply(line, &r)) << line;
  EXPECT_EQ(r.fields["proto"], "1");
  EXPECT_EQ(r.fields["revision"], std::to_string(kProtocolRevision));
  EXPECT_EQ(r.fields["pid"], std::to_string(getpid()));
  EXPECT_EQ(r.fields["exe"], exe);
  // A second server on the same place says who serves it.
  EXPECT_EQ(LineServerHolder(path_), self);
  FakeBackend other;
  std::string err;
  EXPECT_FALSE(StartLineServer(other, path_, &err));
  EXPECT_EQ(err, self + " serves " + path_);
  server_->Stop();
  EXPECT_EQ(LineServerHolder(path_), "");
}

}  // namespace
}  // namespace linesim
