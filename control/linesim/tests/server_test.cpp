// The line server with a fake backend, over Unix sockets in a temporary
// directory.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "fake_server_test.h"
#include "control/linesim/client.h"
#include "control/linesim/protocol.h"
#include "control/linesim/server.h"

namespace linesim {
namespace {

using testing::FakeBackend;

// Drives a real line server through client connections and compares its text lines with the
// expected ones, while a fake backend stands in for the telephone side. A request goes from the
// client through the socket to the server and, for an accepted CALL, on to the backend; events
// come back through the sink given to PlaceCall and reach the client as EVENT and END lines. The
// tests set up the backend or the directory before they start the server, since its start is often
// the thing under test. The last tests need no fixture and change the process's environment to
// check how the default socket path is chosen.
constexpr int kWaitMs = 5000;

// Adds reading helpers to the shared fixture, which supplies dir_, path_, backend_ and server_.
// The helpers are static and take the connection, so a test can hold several clients at once and
// use them from threads.
class ServerTest : public testing::FakeServerTest {
 protected:
  ServerTest() : FakeServerTest("/tmp/linesim-server-XXXXXX") {}
  static std::string Read(LineConnection& c) {
    std::string line;
    int rc = c.ReadLine(&line, kWaitMs);
    EXPECT_EQ(rc, 1) << "no line from the server";
    return rc == 1 ? line : "<none>";
  }
  // Takes the very next line as the reply. Events still unread on the connection would be mistaken
  // for it, so read them first.
  static std::string Ask(LineConnection& c, const std::string& line) {
    EXPECT_TRUE(c.SendLine(line));
    return Read(c);
  }
  // Reads lines until the END of every call in calls; returns them per call.
  static std::map<std::uint64_t, std::vector<std::string>> ReadCalls(LineConnection& c, std::set<std::uint64_t> calls) {
    std::map<std::uint64_t, std::vector<std::string>> out;
    while (!calls.empty()) {
      std::string line = Read(c);
      if (line == "<none>") break;
      Reply r;
      EXPECT_TRUE(ParseReply(line, &r)) << line;
      EXPECT_TRUE(r.kind == Reply::Kind::Event || r.kind == Reply::Kind::End) << line;
      // A call that has ended is gone from calls but still has its entry in out, so a line after
      // its END is kept and shows up in the caller's comparison. Only a number found in neither
      // one is foreign.
      EXPECT_TRUE(out.count(r.callNo) || calls.count(r.callNo)) << "event of a foreign call: " << line;
      out[r.callNo].push_back(line);
      if (r.kind == Reply::Kind::End) calls.erase(r.callNo);
    }
    return out;
  }
  // Returns 0 for anything but an OK reply with a call field, so tests can use 0 as "no call was
  // placed".
  static std::uint64_t CallNo(const std::string& ok) {
    Reply r;
    if (!ParseReply(ok, &r) || r.kind != Reply::Kind::Ok || !r.fields.count("call")) return 0;
    return std::stoull(r.fields["call"]);
  }
};

// STATUS: a port's kind, whether it can carry calls and why not, what it
// does and for how long; the errors of a port that is not there, a state
// that is not known and boards that are not running.
TEST_F(ServerTest, StatusOfAPort) {
  PortReport refused;
  refused.kind = "sip";
  refused.usable = false;
  refused.reason = "registration failed: 403 Forbidden";
  refused.forMs = 12500;
  PortReport talking;
  talking.kind = "sim";
  talking.activity = PortActivity::InCall;
  talking.forMs = 300;
  PortReport ringing = talking;
  ringing.activity = PortActivity::Ringing;
  backend_.SetReport(1, refused);
  backend_.SetReport(2, talking);
  backend_.SetReport(3, ringing);
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const struct {
    const char* request;
    const char* reply;  // the whole reply, or the start of an ERR
  } cases[] = {
      {"STATUS port=1", "OK port=1 kind=sip usable=no reason=registration%20failed:%20403%20Forbidden state=idle "
                        "for_ms=12500"},
      {"STATUS port=2", "OK port=2 kind=sim usable=yes state=call for_ms=300"},
      {"STATUS port=3", "OK port=3 kind=sim usable=yes state=ringing for_ms=300"},
      {"STATUS port=4", "ERR 500 "},
      {"STATUS port=9", "ERR 406 "},
      {"STATUS port=0", "ERR 403 "},
      {"STATUS", "ERR 404 "},
      {"STATUS port=1 call=2", "ERR 402 "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    const std::string reply = Ask(*c, k.request);
    if (std::string(k.reply).rfind("ERR", 0) == 0)
      EXPECT_EQ(reply.rfind(k.reply, 0), 0u) << reply;
    else
      EXPECT_EQ(reply, k.reply);
  }
  Reply r;
  ASSERT_TRUE(ParseReply(Ask(*c, "STATUS port=1"), &r));
  EXPECT_EQ(r.fields["reason"], "registration failed: 403 Forbidden");
  backend_.SetPorts(0);
  EXPECT_EQ(Ask(*c, "STATUS port=1").rfind("ERR 503 ", 0), 0u);
}

TEST_F(ServerTest, PingVersionPorts) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "PING"), "OK pong");
  // Only the start is compared, because the rest of the line depends on the build and the process.
  EXPECT_EQ(Ask(*c, "VERSION").rfind("OK proto=1 server=", 0), 0u);
  EXPECT_EQ(Ask(*c, "PORTS"), "OK ports=8 boards=2");
  EXPECT_EQ(Ask(*c, "QUIT"), "OK bye");
  std::string line;
  EXPECT_EQ(c->ReadLine(&line, kWaitMs), -1);  // closed after QUIT
}

TEST_F(ServerTest, CallEventsInOrder) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // The OK comes after the backend has taken the call, which is why the recorded request can be
  // examined right away without waiting.
  std::string ok = Ask(*c, "CALL port=3 rings=5 audio=speech talk_ms=8000 end=hangup save=" + dir_ + "/g.wav");
  std::uint64_t n = CallNo(ok);
  ASSERT_NE(n, 0u) << ok;
  ASSERT_EQ(backend_.Requests().size(), 1u);
  CallRequest req = backend_.Requests()[0];
  EXPECT_EQ(req.port, 3);
  EXPECT_EQ(req.rings, 5);
  EXPECT_EQ(req.talkMs, 8000);
  EXPECT_EQ(req.savePath, dir_ + "/g.wav");
  // The backend's id and the number in the protocol are separate: events are emitted under id, and
  // the lines read below must carry n.
  CallId id = backend_.LastId();
  CallEvent ev;
  ev.kind = CallEventKind::Ringing;
  ev.ring = 1;
  backend_.Emit(id, ev);
  ev.ring = 2;
  backend_.Emit(id, ev);
  // The same event object is reused, so ring is still 2 here and byCaller stays set later on. The
  // expected lines show that a kind prints only its own fields: "answered" comes without a ring.
  ev.kind = CallEventKind::Answered;
  backend_.Emit(id, ev);
  ev.kind = CallEventKind::HungUp;
  ev.byCaller = true;
  backend_.Emit(id, ev);
  ev.kind = CallEventKind::Saved;
  ev.path = dir_ + "/g.wav";
  ev.heardMs = 3000;
  backend_.Emit(id, ev);
  ev.kind = CallEventKind::Ended;
  ev.result = CallResult::Completed;
  backend_.Emit(id, ev);
  std::string p = "call=" + std::to_string(n);
  EXPECT_EQ(Read(*c), "EVENT " + p + " ringing ring=1");
  EXPECT_EQ(Read(*c), "EVENT " + p + " ringing ring=2");
  EXPECT_EQ(Read(*c), "EVENT " + p + " answered");
  EXPECT_EQ(Read(*c), "EVENT " + p + " hungup by=caller");
  EXPECT_EQ(Read(*c), "EVENT " + p + " saved path=" + dir_ + "/g.wav heard_ms=3000");
  EXPECT_EQ(Read(*c), "END " + p + " result=completed");
  // The call is over: hanging it up is refused.
  EXPECT_EQ(Ask(*c, "HANGUP " + p).rfind("ERR 410 ", 0), 0u);
}

// A backend that reports the first ring before PlaceCall returns.
class EagerBackend : public FakeBackend {
 public:
  // Calls the sink while the server has no CallId for the call yet. The server must accept such an
  // event and hold it back until the OK line is out.
  CallId PlaceCall(const CallRequest& req, CallEventSink sink, PlaceError* e, std::string* m) override {
    CallEvent ev;
    ev.kind = CallEventKind::Ringing;
    ev.ring = 1;
    sink(ev);
    return FakeBackend::PlaceCall(req, sink, e, m);
  }
};

TEST_F(ServerTest, ReplyComesBeforeTheCallsFirstEvent) {
  EagerBackend eager;
  std::string err;
  // The server is declared after its backend and so destroyed before it; the other order would
  // leave the server with a dangling reference. A new server numbers its calls from 1, which makes
  // the exact reply below predictable.
  auto server = StartLineServer(eager, path_, &err);
  ASSERT_TRUE(server) << err;
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string ok = Ask(*c, "CALL port=1");
  EXPECT_EQ(ok, "OK call=1");
  EXPECT_EQ(Read(*c), "EVENT call=1 ringing ring=1");
}

TEST_F(ServerTest, SeveralClientsAndCallsAtOnce) {
  backend_.SetAutomatic(true, 2, 3);
  Start();
  constexpr int kClients = 4;
  std::vector<std::thread> threads;
  // Each thread writes only to the string at its own index, and the strings are read after the
  // joins, so no lock is needed. Failures are collected as text and checked once on the main
  // thread.
  std::vector<std::string> failures(kClients);
  for (int k = 0; k < kClients; ++k) {
    // k is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, k] {
      auto c = Connect();
      if (!c) return;
      std::set<std::uint64_t> calls;
      // Two calls per client on ports of its own, sent in one write.
      int p1 = 2 * k + 1, p2 = 2 * k + 2;
      // Client 0 uses ports 1 and 2, client 3 uses 7 and 8, so the four clients fill the eight
      // ports without ever meeting a busy one. Both requests go out in one write, which makes the
      // server split them itself.
      c->SendRaw("CALL port=" + std::to_string(p1) + " end=silent\nCALL port=" + std::to_string(p2) +
                 " rings=1 save=" + dir_ + "/g" + std::to_string(k) + ".wav\n");
      // The replies come in the order of the requests; the first call's
      // events may come before the second reply, never before their own.
      std::map<std::uint64_t, std::vector<std::string>> got;
      std::size_t ended = 0;
      // Counts END lines rather than replies, because the first call may be over before the second
      // one has its OK.
      while (ended < 2) {
        std::string line = Read(*c);
        if (line == "<none>") break;
        Reply r;
        if (!ParseReply(line, &r)) {
          failures[k] += "bad line " + line + "; ";
          break;
        }
        if (r.kind == Reply::Kind::Ok) {
          std::uint64_t n = CallNo(line);
          if (n == 0 || calls.size() >= 2) failures[k] += "bad reply " + line + "; ";
          calls.insert(n);
          continue;
        }
        // calls holds only numbers already confirmed by an OK, so an event that overtakes its own
        // reply is caught here.
        if (!calls.count(r.callNo)) failures[k] += "event before its reply: " + line + "; ";
        got[r.callNo].push_back(line);
        if (r.kind == Reply::Kind::End) ++ended;
      }
      // rings=1 with answer after two rings: unanswered.
      std::vector<std::string> results;
      for (auto& [n, lines] : got) {
        if (lines.empty() || lines.back().rfind("END ", 0) != 0) failures[k] += "no END; ";
        if (lines.front().find(" ringing ring=1") == std::string::npos) failures[k] += "first is not ring 1; ";
        results.push_back(lines.back().substr(lines.back().find("result=")));
      }
      // The two calls may end in either order. Sorting puts "completed" before "unanswered", and
      // the comparison no longer depends on timing.
      std::sort(results.begin(), results.end());
      if (results != std::vector<std::string>{"result=completed", "result=unanswered"})
        failures[k] += "results " + (results.empty() ? "" : results[0]) + "; ";
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(failures[k], "") << "client " << k;
  EXPECT_EQ(backend_.Requests().size(), 2u * kClients);
}

TEST_F(ServerTest, SilentCallerSequence) {
  backend_.SetAutomatic(true, 2, 2);
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::uint64_t n = CallNo(Ask(*c, "CALL port=4 end=silent talk_ms=10"));
  ASSERT_NE(n, 0u);
  auto got = ReadCalls(*c, {n});
  std::string p = "call=" + std::to_string(n);
  // The whole list is compared, so a missing, repeated or misplaced event fails as well. With
  // end=silent the caller never hangs up, and it is the machine that ends the call.
  EXPECT_EQ(got[n], (std::vector<std::string>{"EVENT " + p + " ringing ring=1", "EVENT " + p + " ringing ring=2",
                                              "EVENT " + p + " answered", "EVENT " + p + " silent",
                                              "EVENT " + p + " hungup by=machine", "END " + p + " result=completed"}));
}

TEST_F(ServerTest, MalformedRequestsAreRejectedWithoutHarm) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // Four bytes are enough for the CHECK further down, which needs an existing regular file and not
  // a playable one.
  std::ofstream(dir_ + "/caller.wav") << "RIFF";
  // Pairs of raw request bytes and the start of the expected error. The first entry gives its
  // length because a plain literal would end at the NUL byte, lose its newline and leave the
  // server waiting for the rest of the line. The code tells the cause apart: port=x is no number
  // (403), while port=9 is a number beyond the eight ports (406).
  const std::vector<std::pair<std::string, std::string>> table = {
      {std::string("PI\0NG\n", 6), "ERR 400 "},
      {"DIAL port=1\n", "ERR 401 "},
      {"CALL port=1 volume=3\n", "ERR 402 "},
      {"CALL port=x\n", "ERR 403 "},
      {"CALL port=1 port=1\n", "ERR 405 "},
      {"CALL rings=2\n", "ERR 404 "},
      {"CALL port=9\n", "ERR 406 "},
      {"CALL port=1 audio=file file=/nonexistent/a.wav\n", "ERR 407 "},
      {"CALL port=1 audio=file file=" + dir_ + "\n", "ERR 407 "},
      {"CALL port=1 audio=file file=/dev/zero\n", "ERR 407 "},
      {"CALL port=1 save=" + dir_ + "/nodir/g.wav\n", "ERR 407 "},
      {"CHECK port=9\n", "ERR 406 "},
      {"HANGUP call=99\n", "ERR 410 "},
      {"\n", "ERR 400 "},
      {"CALL port=1 \n", "ERR 400 "},
  };
  // One connection serves the whole table, so an error that closed it or left bytes behind would
  // make the next entry fail.
  for (const auto& [bytes, prefix] : table) {
    ASSERT_TRUE(c->SendRaw(bytes));
    std::string line = Read(*c);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "request " << bytes << " got " << line;
  }
  // An oversized line, sent in pieces, gets one error and the next request
  // is served.
  std::string huge = "CALL port=1 save=/" + std::string(10000, 'a');
  // The line has 10018 bytes. The first 3000 are still within the limit and must be kept; the next
  // 7018 pass it with no newline in sight. The server has to discard input up to the newline and
  // then read PING as a fresh request, giving one 408 and not several.
  ASSERT_TRUE(c->SendRaw(huge.substr(0, 3000)));
  ASSERT_TRUE(c->SendRaw(huge.substr(3000)));
  ASSERT_TRUE(c->SendRaw("\nPING\n"));
  EXPECT_EQ(Read(*c).rfind("ERR 408 ", 0), 0u);
  EXPECT_EQ(Read(*c), "OK pong");
  // Exactly at the limit is served.
  std::string edge = "CHECK port=1 save=" + dir_ + "/";
  // Fills the line up to 4095 bytes before its newline. An answer of 407 instead of 408 proves
  // that the length was accepted and the path was looked at.
  edge += std::string(4095 - edge.size(), 'b');
  EXPECT_EQ(Ask(*c, edge).rfind("ERR 407 ", 0), 0u);  // name too long for the file system, but parsed
  EXPECT_EQ(Ask(*c, "CHECK port=8 audio=file file=" + dir_ + "/caller.wav"), "OK valid");
  // Neither the refused calls nor the CHECK requests may have reached PlaceCall.
  EXPECT_TRUE(backend_.Requests().empty());
  // A request split across writes.
  ASSERT_TRUE(c->SendRaw("PO"));
  // The pause makes it likely that the server reads "PO" by itself and has to keep it until the
  // rest arrives. The second part also ends in CR LF, and the CR must not count as part of the
  // request.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c->SendRaw("RTS\r\n"));
  EXPECT_EQ(Read(*c), "OK ports=8 boards=2");
  // Another client is unaffected throughout.
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_EQ(Ask(*d, "PING"), "OK pong");
}

// Requests sent together are answered in the order sent, whatever serves
// them (the CALLs and CHECKs in a row are run together off the serving
// thread): a refusal, a malformed line, a busy port, a PING and the
// HANGUP of a call placed in the same write each take their turn.
TEST_F(ServerTest, RequestsSentTogetherAreAnsweredInOrder) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendRaw("CALL port=1\nCHECK port=9\nCALL port=2\nDIAL port=1\nCALL port=2\nPING\n"
                         "HANGUP call=1\nCHECK port=4\nCALL port=3\n"));
  const std::vector<std::string> prefixes = {"OK call=1", "ERR 406 ", "OK call=2", "ERR 401 ", "ERR 409 ",
                                             "OK pong",   "OK call=1", "END call=1 result=cancelled",
                                             "OK valid",  "OK call=4"};  // the refused CALL had number 3
  for (const std::string& prefix : prefixes) {
    const std::string line = Read(*c);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "expected " << prefix << ", got " << line;
  }
  std::vector<int> ports;
  for (const CallRequest& r : backend_.Requests()) ports.push_back(r.port);
  EXPECT_EQ(ports, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Ask(*c, "PING"), "OK pong");
}

TEST_F(ServerTest, NoBoardsRunning) {
  backend_.SetPorts(0);
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // With no ports at all, port 1 is out of range too, but the client must hear 503 for the missing
  // boards and not 406.
  EXPECT_EQ(Ask(*c, "CALL port=1").rfind("ERR 503 ", 0), 0u);
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(ServerTest, BusyPortAndHangup) {
  Start();
  auto c = Connect();
  auto d = Connect();
  ASSERT_TRUE(c && d);
  // The call stays in progress because the backend is not automatic here, so port 2 is still taken
  // when the other client asks for it.
  std::uint64_t n = CallNo(Ask(*c, "CALL port=2"));
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Ask(*d, "CALL port=2").rfind("ERR 409 ", 0), 0u);
  // Another client cannot hang up this call.
  EXPECT_EQ(Ask(*d, "HANGUP call=" + std::to_string(n)).rfind("ERR 410 ", 0), 0u);
  EXPECT_EQ(backend_.EndCalls(), 0);
  // The OK to HANGUP comes first and the END of the call follows as a line of its own. The count
  // of ended calls was still 0 before, which shows that the other client's attempt did not get
  // through to the backend.
  EXPECT_EQ(Ask(*c, "HANGUP call=" + std::to_string(n)), "OK call=" + std::to_string(n));
  EXPECT_EQ(Read(*c), "END call=" + std::to_string(n) + " result=cancelled");
  EXPECT_EQ(backend_.EndCalls(), 1);
}

TEST_F(ServerTest, ClientThatGoesAwayEndsItsCalls) {
  Start();
  {
    // The connection lives only in this block. Its destructor closes the socket while both calls
    // are in progress, without HANGUP or QUIT.
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_NE(CallNo(Ask(*c, "CALL port=1")), 0u);
    ASSERT_NE(CallNo(Ask(*c, "CALL port=2")), 0u);
  }
  // The server notices the closed socket on its own time, so the test waits for the two ended
  // calls instead of reading the count at once.
  EXPECT_TRUE(backend_.WaitForEndCalls(2));
  // The ports are free again and the server serves on.
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_NE(CallNo(Ask(*d, "CALL port=1")), 0u);
}

TEST_F(ServerTest, SocketAndDirectoryModes) {
  Start();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would not pass for the socket
  // itself.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  server_->Stop();
  EXPECT_NE(lstat(path_.c_str(), &st), 0) << "socket left behind";
}

TEST_F(ServerTest, UnfitDirectoriesAreRefused) {
  std::string err;
  // A symbolic link in place of the directory.
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(StartLineServer(backend_, dir_ + "/link/line.sock", &err));
  EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
  // A directory that others may write into.
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, so the open permissions have to be set with chmod.
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  EXPECT_FALSE(StartLineServer(backend_, dir_ + "/open/line.sock", &err));
  EXPECT_NE(err.find("writable"), std::string::npos) << err;
  // A file in place of the directory.
  std::ofstream(dir_ + "/file") << "x";
  // From here on only the refusal is checked; the wording of the error is left open.
  EXPECT_FALSE(StartLineServer(backend_, dir_ + "/file/line.sock", &err));
  // A missing parent is not created.
  EXPECT_FALSE(StartLineServer(backend_, dir_ + "/a/b/line.sock", &err));
  // A relative path.
  EXPECT_FALSE(StartLineServer(backend_, "line.sock", &err));
  // A regular file at the socket's path is left alone.
  ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
  // The directory was just made with mode 0700, so it is fit and the refusal must come from the
  // file. Reading the text back shows that the file was neither removed nor emptied.
  std::ofstream(path_) << "keep me";
  EXPECT_FALSE(StartLineServer(backend_, path_, &err));
  std::ifstream in(path_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(ServerTest, StaleSocketIsReplaced) {
  ASSERT_TRUE(LeaveStaleSocket());  // nobody listens any more; the file stays
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "PING"), "OK pong");
}

TEST_F(ServerTest, LiveSocketIsNotStolen) {
  Start();
  std::string err;
  FakeBackend other;
  EXPECT_FALSE(StartLineServer(other, path_, &err));
  EXPECT_FALSE(err.empty());
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "PORTS"), "OK ports=8 boards=2");

  // A listener that is not a line server is not stolen either.
  std::string foreign = dir_ + "/run/foreign.sock";
  // The socket listens but never accepts. A connection still succeeds through the backlog, so the
  // server can tell that someone is there although no reply will come.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, foreign.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_FALSE(StartLineServer(other, foreign, &err));
  EXPECT_NE(err.find("listening"), std::string::npos) << err;
  close(fd);
}

TEST_F(ServerTest, StopEndsCallsAndClosesClients) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_NE(CallNo(Ask(*c, "CALL port=5")), 0u);
  // Stop ends the calls before it returns, so the count can be read without waiting. The client
  // then finds its connection closed with no END line before it.
  server_->Stop();
  EXPECT_EQ(backend_.EndCalls(), 1);
  std::string line;
  EXPECT_EQ(c->ReadLine(&line, kWaitMs), -1);
  std::string err;
  EXPECT_FALSE(LineConnection::Connect(path_, &err));
}

TEST_F(ServerTest, ClientThatDoesNotReadIsDropped) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // Many requests, no reading: the server drops the client once its
  // pending output passes the limit, and serves the others.
  std::string batch;
  // A batch is 2000 requests of 8 bytes, 16000 bytes in all, and up to 200 batches are sent. A
  // reply is more than twice as long as its request, so unread output piles up quickly. Sending
  // stops early once the dropped connection makes SendRaw fail.
  for (int i = 0; i < 2000; ++i) batch += "VERSION\n";
  bool sent = true;
  for (int i = 0; i < 200 && sent; ++i) sent = c->SendRaw(batch);
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_EQ(Ask(*d, "PING"), "OK pong");
}

// The shared place under the temporary directory, made first by someone
// else (or open to others, or a link): left alone, the channel is served
// from a fresh private folder, the client finds it there, and the folder
// goes when the server stops.
TEST_F(ServerTest, UnfitSharedPlaceFallsBackToAPrivateFolder) {
  const std::string shared = dir_ + "/norvak-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    std::function<bool()> make;
    const char* reason;
  } cases[] = {
      {"another user's", [&] { return mkdir(shared.c_str(), 0700) == 0 && chown(shared.c_str(), 4242, 4242) == 0; },
       "belongs to uid 4242"},
      {"open to others", [&] { return mkdir(shared.c_str(), 0700) == 0 && chmod(shared.c_str(), 0777) == 0; },
       "writable by group or others"},
      {"a link", [&] { return symlink((dir_ + "/elsewhere").c_str(), shared.c_str()) == 0; }, "symbolic link"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what) == "another user's" && !root) continue;  // chown needs root
    ASSERT_TRUE(k.make());
    const std::string defaultPath = TmpSocketPath(dir_);
    EXPECT_EQ(ClientSocketPath(defaultPath, dir_), defaultPath);  // nobody serves yet
    std::string notice, err;
    auto server = StartLineServerOrFallback(backend_, defaultPath, dir_, {}, &notice, &err);
    ASSERT_TRUE(server) << err;
    EXPECT_NE(notice.find(k.reason), std::string::npos) << notice;
    EXPECT_NE(notice.find("served on " + server->SocketPath()), std::string::npos) << notice;
    EXPECT_EQ(server->SocketPath().rfind(shared + "-", 0), 0u) << server->SocketPath();
    EXPECT_EQ(ClientSocketPath(defaultPath, dir_), server->SocketPath());
    auto c = LineConnection::Connect(ClientSocketPath(defaultPath, dir_), &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(Ask(*c, "PING"), "OK pong");
    const std::string folder = server->SocketPath().substr(0, server->SocketPath().rfind('/'));
    c.reset();
    server.reset();
    struct stat st {};
    EXPECT_NE(lstat(folder.c_str(), &st), 0) << "the private folder was left behind";
    EXPECT_EQ(lstat(shared.c_str(), &st), 0) << "the unfit folder was touched";
    std::system(("rm -rf '" + shared + "'").c_str());
  }
  // A fit shared place is served as before.
  std::string notice, err;
  auto server = StartLineServerOrFallback(backend_, TmpSocketPath(dir_), dir_, {}, &notice, &err);
  ASSERT_TRUE(server) << err;
  EXPECT_EQ(server->SocketPath(), TmpSocketPath(dir_));
  EXPECT_EQ(notice, "");
}

TEST(SocketPath, DefaultAndOverride) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = xdg ? xdg : "";
  // The override wins over the other sources, so it must be gone before the default can be tested.
  unsetenv(kSocketEnv);
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(DefaultSocketPath(), "/run/user/4242/norvak/line.sock");
  // A relative runtime directory is treated like a missing one: both lead to a directory under
  // /tmp that carries the user id, which keeps users apart.
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(DefaultSocketPath(), "/tmp/norvak-" + std::to_string(geteuid()) + "/line.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultSocketPath(), "/tmp/norvak-" + std::to_string(geteuid()) + "/line.sock");
  setenv(kSocketEnv, "/somewhere/else.sock", 1);
  EXPECT_EQ(DefaultSocketPath(), "/somewhere/else.sock");
  unsetenv(kSocketEnv);
  // Puts the runtime directory back, since the next test reads it when both run in one process.
  if (!saved.empty()) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SocketPath, DefaultPathServes) {
  // The test's own runtime directory holds the default place.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || xdg[0] != '/') GTEST_SKIP() << "no XDG_RUNTIME_DIR";
  unsetenv(kSocketEnv);
  FakeBackend backend;
  std::string err;
  // An empty path asks the server to choose the default place, and SocketPath then tells which one
  // it took.
  auto server = StartLineServer(backend, "", &err);
  ASSERT_TRUE(server) << err;
  EXPECT_EQ(server->SocketPath(), std::string(xdg) + "/norvak/line.sock");
  auto c = LineConnection::Connect(server->SocketPath(), &err);
  ASSERT_TRUE(c) << err;
}

}  // namespace
}  // namespace linesim
