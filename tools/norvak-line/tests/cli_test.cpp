// norvak-line: argument and scenario tables, and the built tool run against
// a line server with a fake backend in this process.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "fake_server_test.h"
#include "control/linesim/client.h"
#include "control/linesim/protocol.h"
#include "control/linesim/server.h"
#include "tools/norvak-line/options.h"

// Checks the norvak-line tool at two levels. The first half calls ParseArgs, TimeoutS and
// ParseScenario directly with tables of good and bad input. The second half starts the built
// binary with RunTool and judges its exit status, its two output streams and the requests that
// reached the fake backend. The line server runs inside this process, so a Tool test sets up
// backend_ and starts the server before it runs the tool, then reads backend_.Requests()
// afterwards. POSIX leaves the declaration of environ to the program, and RunTool needs it to
// build the child's environment.
extern char** environ;

namespace norvakline {
namespace {

using linesim::CallerAudio;
using linesim::CallerEnd;

// ---------------------------------------------------------------- tables

struct GoodArgs {
  // The fields ending in 0 describe the first call; a row with more calls checks the others by
  // their count alone.
  std::vector<std::string> args;
  std::size_t calls;
  int port0;
  CallerAudio audio0;
  CallerEnd end0;
  // -1 stands for a talk time that was not given, which differs from 0, a valid time of no
  // talking.
  int talkMs0;
  int rings0;
  int atMs0;
};

class ArgsAccepted : public ::testing::TestWithParam<GoodArgs> {};

// ParseArgs gets the arguments without the program name. The size is asserted before calls[0] is
// read, so a row that yields no call fails instead of reading past the end.
TEST_P(ArgsAccepted, Parse) {
  const GoodArgs& g = GetParam();
  Options o;
  std::string err;
  ASSERT_TRUE(ParseArgs(g.args, &o, &err)) << err;
  ASSERT_EQ(o.calls.size(), g.calls);
  const auto& c = o.calls[0];
  EXPECT_EQ(c.call.port, g.port0);
  EXPECT_EQ(c.call.audio, g.audio0);
  EXPECT_EQ(c.call.end, g.end0);
  EXPECT_EQ(c.call.talkMs, g.talkMs0);
  EXPECT_EQ(c.call.rings, g.rings0);
  EXPECT_EQ(c.atMs, g.atMs0);
}

// The rows cover both spellings of a value ("--port=3" and "--call 2"), --port as another name for
// --call, and the edges 100 rings and port 65535. In the fourth row --silence and --talk-ms 70
// come before the first --call and so reach call 1, while the trailing --speech belongs to call 2
// and must leave call 1 silent.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsAccepted,
    ::testing::Values(
        GoodArgs{{"--call", "1"}, 1, 1, CallerAudio::Speech, CallerEnd::Hangup, -1, 10, 0},
        GoodArgs{{"--port=3", "--silence", "--end", "silent", "--talk-ms", "0"}, 1, 3, CallerAudio::Silence,
                 CallerEnd::Silent, 0, 10, 0},
        GoodArgs{{"--call", "2", "--end=talk", "--rings", "100", "--at", "250"}, 1, 2, CallerAudio::Speech,
                 CallerEnd::Talk, -1, 100, 250},
        GoodArgs{{"--silence", "--talk-ms", "70", "--call", "1", "--call", "2", "--speech"}, 2, 1,
                 CallerAudio::Silence, CallerEnd::Hangup, 70, 10, 0},
        GoodArgs{{"-q", "--socket", "/tmp/x.sock", "--timeout", "9", "--call", "65535"}, 1, 65535,
                 CallerAudio::Speech, CallerEnd::Hangup, -1, 10, 0}));

// Options before the first --call are defaults for the calls that follow, and options after a
// --call change that call alone. Here the default of 3 rings holds for call 1 and becomes 4 for
// call 2. Replacing the default --silence by --audio is no conflict, although two audio choices
// within one call are rejected in the ArgsRejected table.
TEST(Args, DefaultsThenOwnOptions) {
  Options o;
  std::string err;
  ASSERT_TRUE(ParseArgs({"--silence", "--rings", "3", "--call", "1", "--call", "2", "--rings", "4", "--audio",
                         "caller.wav", "--save-greeting", "/tmp/g2.wav"},
                        &o, &err))
      << err;
  ASSERT_EQ(o.calls.size(), 2u);
  EXPECT_EQ(o.calls[0].call.rings, 3);
  EXPECT_EQ(o.calls[0].call.audio, CallerAudio::Silence);
  EXPECT_EQ(o.calls[1].call.rings, 4);
  EXPECT_EQ(o.calls[1].call.audio, CallerAudio::File);
  EXPECT_EQ(o.calls[1].call.audioFile.front(), '/');  // made absolute
  EXPECT_EQ(o.calls[1].call.savePath, "/tmp/g2.wav");
  EXPECT_TRUE(o.calls[0].call.savePath.empty());
}

// Who calls: --from for every call before the first --call, or for one.
TEST(Args, FromNamesTheCaller) {
  // Call 2 has its own name, and call 3 must fall back to the default rather than inherit "Ana
  // Souza" from the call before it.
  Options o;
  std::string err;
  ASSERT_TRUE(ParseArgs({"--from", "1133334444", "--call", "1", "--call", "2", "--from", "Ana Souza", "--call", "3"},
                        &o, &err))
      << err;
  ASSERT_EQ(o.calls.size(), 3u);
  EXPECT_EQ(o.calls[0].call.from, "1133334444");
  EXPECT_EQ(o.calls[1].call.from, "Ana Souza");
  EXPECT_EQ(o.calls[2].call.from, "1133334444");
  // Parsing into the same Options again must start afresh: neither the three earlier calls nor the
  // default caller may survive.
  ASSERT_TRUE(ParseArgs({"--call", "1"}, &o, &err)) << err;
  EXPECT_TRUE(o.calls[0].call.from.empty());  // unknown
}

// Without --timeout the limit is the end of the longest call, rounded up to whole seconds, plus
// 600 s. A call's end is its offset plus 5 s per ring plus its talk time. In the last row call 1
// ends at 10 * 5 = 50 s and call 2 at 90.5 + 5 + 0.001 = 95.501 s, so the limit is 96 + 600 s. An
// explicit --timeout replaces the sum, and 0 turns the limit off.
TEST(Args, TimeLimit) {
  struct Case {
    std::vector<std::string> args;
    int timeoutS;  // what TimeoutS gives
  } cases[] = {
      {{"--call", "1"}, 10 * 5 + 600},                         // 10 rings, no talk time given
      {{"--call", "1", "--timeout", "0"}, 0},                  // no limit
      {{"--call", "1", "--timeout", "9"}, 9},
      {{"--rings", "2", "--talk-ms", "3600000", "--call", "1"}, 10 + 3600 + 600},
      {{"--call", "1", "--call", "2", "--at", "90500", "--rings", "1", "--talk-ms", "1"}, 96 + 600},  // 95.501 s
  };
  for (const auto& k : cases) {
    Options o;
    std::string err;
    ASSERT_TRUE(ParseArgs(k.args, &o, &err)) << err;
    EXPECT_EQ(TimeoutS(o), k.timeoutS) << k.args.back();
  }
}

TEST(Args, Modes) {
  // One Options serves all these parses, so a mode left over from the previous one would show up
  // as a wrong value here.
  Options o;
  std::string err;
  ASSERT_TRUE(ParseArgs({"--help"}, &o, &err));
  EXPECT_EQ(o.mode, Options::Mode::Help);
  ASSERT_TRUE(ParseArgs({"-V"}, &o, &err));
  EXPECT_EQ(o.mode, Options::Mode::Version);
  ASSERT_TRUE(ParseArgs({"--ports", "--socket=/tmp/s"}, &o, &err)) << err;
  EXPECT_EQ(o.mode, Options::Mode::Ports);
  EXPECT_EQ(o.socketPath, "/tmp/s");
  ASSERT_TRUE(ParseArgs({"--status"}, &o, &err)) << err;
  EXPECT_EQ(o.mode, Options::Mode::Status);
  // The query modes exclude one another and cannot be combined with calls.
  EXPECT_FALSE(ParseArgs({"--status", "--ports"}, &o, &err));
  EXPECT_FALSE(ParseArgs({"--status", "--call", "1"}, &o, &err));
}

struct BadArgs {
  std::vector<std::string> args;
  // Matching a part leaves the rest of the wording free to change; keep the part specific enough
  // that another error cannot satisfy it.
  std::string message;  // a part of the error
};

class ArgsRejected : public ::testing::TestWithParam<BadArgs> {};

TEST_P(ArgsRejected, WithAClearMessage) {
  Options o;
  std::string err;
  EXPECT_FALSE(ParseArgs(GetParam().args, &o, &err));
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << "got: " << err;
}

// Several rows sit just outside a limit: 101 rings, a timeout of 86401 s, 99 and 60001 ms of
// quiet, a caller name of 257 bytes. The number 99999999999 overflows and is reported as not a
// whole number, not as out of range. --save-heard and --save-greeting set the same thing, so
// giving both to one call counts as "given twice", and two calls may not save to one file. A
// newline in --from is refused as a control character.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsRejected,
    ::testing::Values(BadArgs{{}, "no call to place"}, BadArgs{{"--call"}, "needs a value"},
                      BadArgs{{"--call", "0"}, "from 1 to 65535"}, BadArgs{{"--call", "-1"}, "whole number"},
                      BadArgs{{"--call", "1x"}, "whole number"}, BadArgs{{"--call", "99999999999"}, "whole number"},
                      BadArgs{{"--call", "1", "--rings", "0"}, "--rings"},
                      BadArgs{{"--call", "1", "--rings", "101"}, "--rings"},
                      BadArgs{{"--call", "1", "--talk-ms", "-5"}, "--talk-ms"},
                      BadArgs{{"--call", "1", "--talk-ms", "5s"}, "--talk-ms"},
                      BadArgs{{"--call", "1", "--end", "never"}, "hangup, silent or talk"},
                      BadArgs{{"--call", "1", "--end", "talk", "--talk-ms", "10"}, "does not apply"},
                      BadArgs{{"--call", "1", "--speech", "--silence"}, "only one of"},
                      BadArgs{{"--call", "1", "--audio"}, "needs a value"},
                      BadArgs{{"--call", "1", "--rings", "2", "--rings", "3"}, "given twice"},
                      BadArgs{{"--save-greeting", "/tmp/g.wav", "--call", "1"}, "belongs to one call"},
                      BadArgs{{"--save-heard", "/tmp/g.wav", "--call", "1"}, "--save-heard belongs to one call"},
                      BadArgs{{"--call", "1", "--save-heard", "/tmp/g.wav", "--save-greeting", "/tmp/h.wav"},
                              "given twice"},
                      BadArgs{{"--call", "1", "--save-heard", "/tmp/g.wav", "--call", "2", "--save-heard",
                               "/tmp/g.wav"},
                              "same file"},
                      BadArgs{{"--call", "1", "--save-greeting", "/tmp/g.wav", "--call", "2", "--save-greeting",
                               "/tmp/g.wav"},
                              "same file"},
                      BadArgs{{"--call", "1", "--bogus"}, "unknown option"},
                      BadArgs{{"--call", "1", "extra"}, "unexpected argument"},
                      BadArgs{{"--call", "1", "--speech=yes"}, "takes no value"},
                      BadArgs{{"--call", "1", "--timeout", "-1"}, "--timeout"},
                      BadArgs{{"--call", "1", "--timeout", "86401"}, "--timeout"},
                      BadArgs{{"--ports", "--call", "1"}, "give it alone"},
                      BadArgs{{"--scenario", "/nonexistent/scenario.txt"}, "cannot read scenario"},
                      BadArgs{{"--call", "1", "--at", "x"}, "--at"},
                      BadArgs{{"--call", "1", "--start", "later"}, "greeting or answer"},
                      BadArgs{{"--call", "1", "--greeting-quiet-ms", "99"}, "--greeting-quiet-ms"},
                      BadArgs{{"--call", "1", "--greeting-quiet-ms", "60001"}, "--greeting-quiet-ms"},
                      BadArgs{{"--call", "1", "--from", ""}, "--from needs"},
                      BadArgs{{"--call", "1", "--from", "11\nport=9"}, "control character"},
                      BadArgs{{"--call", "1", "--from", std::string(257, '1')}, "longer than 256 bytes"},
                      BadArgs{{"--call", "1", "--from", "1", "--from", "2"}, "given twice"},
                      BadArgs{{"--call", "1", "--start", "answer", "--greeting-quiet-ms", "900"},
                              "does not apply when the caller talks at the answer"}));

TEST(Scenario, Parses) {
  // The text mixes what the parser has to tolerate: a comment line, a blank line, leading spaces,
  // a tab between keys, a trailing comment and a CRLF line end. If the carriage return stayed, the
  // value of start would be "answer\r" and the line would be refused.
  std::istringstream in(
      "# two calls\n"
      "\n"
      "at=0 port=1 audio=speech end=hangup talk_ms=8000 save=g1.wav   # first\n"
      "  at=1500\tport=2 audio=caller.wav end=silent talk_ms=3000\n"
      "port=3 audio=silence end=talk rings=2 start=answer\r\n"
      "port=4 audio=/abs/with#hash.wav greeting_quiet_ms=2500 from=1133334444\n");
  std::vector<CallSpec> calls;
  std::string err;
  ASSERT_TRUE(ParseScenario(in, "s.txt", "/base", &calls, &err)) << err;
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call.port, 1);
  EXPECT_EQ(calls[0].call.talkMs, 8000);
  // Relative paths in a scenario are joined to the base directory given to ParseScenario, here
  // "/base"; an absolute path, as in the last line, is kept as it is.
  EXPECT_EQ(calls[0].call.savePath, "/base/g1.wav");
  EXPECT_EQ(calls[1].atMs, 1500);
  EXPECT_EQ(calls[1].call.audio, CallerAudio::File);
  EXPECT_EQ(calls[1].call.audioFile, "/base/caller.wav");
  EXPECT_EQ(calls[1].call.end, CallerEnd::Silent);
  EXPECT_EQ(calls[2].call.end, CallerEnd::Talk);
  EXPECT_EQ(calls[2].call.rings, 2);
  EXPECT_EQ(calls[2].call.start, linesim::CallerStart::AtAnswer);
  EXPECT_EQ(calls[0].call.start, linesim::CallerStart::AfterGreeting);
  // A '#' inside a word belongs to the value; the one after the blanks in the first call's line
  // starts a comment.
  EXPECT_EQ(calls[3].call.audioFile, "/abs/with#hash.wav");
  EXPECT_EQ(calls[3].call.greetingQuietMs, 2500);
  EXPECT_EQ(calls[3].call.from, "1133334444");
  EXPECT_TRUE(calls[0].call.from.empty());
  EXPECT_EQ(calls[0].call.greetingQuietMs, -1);  // the exchange's own
  EXPECT_EQ(calls[1].origin, "s.txt:4");
}

struct BadScenario {
  std::string text;
  std::string message;
};

class ScenarioRejected : public ::testing::TestWithParam<BadScenario> {};

// Besides its own message, an error has to carry the source name and a colon, so that the user can
// find the bad line in the scenario.
TEST_P(ScenarioRejected, NamesTheLine) {
  std::istringstream in(GetParam().text);
  std::vector<CallSpec> calls;
  std::string err;
  EXPECT_FALSE(ParseScenario(in, "s.txt", "/base", &calls, &err));
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << "got: " << err;
  EXPECT_NE(err.find("s.txt:"), std::string::npos) << err;
}

// The row with a NUL byte passes the length 8 explicitly, because a std::string built from the
// bare literal would end at the NUL and hold a valid "port=1". Keys without a value are refused in
// both forms, "rings" and "rings=".
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioRejected,
    ::testing::Values(BadScenario{"at=0\n", "port=N is required"}, BadScenario{"port=1 port=2\n", "twice"},
                      BadScenario{"port=1 volume=2\n", "unknown key"}, BadScenario{"port=1 rings\n", "key=value"},
                      BadScenario{"port=1 rings=\n", "key=value"}, BadScenario{"port=0\n", "port"},
                      BadScenario{"port=1 at=-3\n", "at"}, BadScenario{"port=1 end=maybe\n", "end must be"}, BadScenario{"port=1 start=x\n", "start must be"},
                      BadScenario{"port=1 end=talk talk_ms=5\n", "does not apply"},
                      BadScenario{"port=1 start=answer greeting_quiet_ms=900\n", "does not apply"},
                      BadScenario{"port=1 greeting_quiet_ms=50\n", "greeting_quiet_ms"},
                      BadScenario{"port=1 from=" + std::string(300, '1') + "\n", "from is longer"},
                      BadScenario{std::string("port=1\0\n", 8), "control character"},
                      BadScenario{"port=1 save=" + std::string(5000, 'a') + "\n", "too long"}));

// ------------------------------------------------------ the built tool

struct Outcome {
  // Stays -1 when a pipe or the spawn fails, a value that no real exit of the tool gives.
  int code = -1;
  std::string out, err;
};

// Runs the built tool to its end with the given arguments and returns its exit status and both
// streams. The extraEnv entries have the form NAME=value.
Outcome RunTool(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> argv = {NORVAK_LINE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into the strings of argv, so argv must be complete before this loop and
  // unchanged until the spawn; the same holds for env and cenv below.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // A socket set in the developer's own environment must not reach the tool; a test that wants
    // the variable passes it in extraEnv.
    if (s.rfind("NORVAK_LINE_SOCKET=", 0) == 0) continue;
    env.push_back(s);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  Outcome r;
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The tool's standard output and error go to separate pipes, so a test can check each stream
  // alone, but their order relative to each other is lost.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so NORVAK_LINE_BIN has to be a path to the binary.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its copies of the write ends; while they are open, read never
  // reports the end of the output and the loop below would not see the tool finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) return r;
  // Both pipes are drained together. Reading one to its end first could leave the tool blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a closed pipe may report it without POLLIN, and the
      // read that returns 0 is what ends this stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number, so an
  // abort (signal 6) gives 134 and cannot pass for one of the tool's own exit codes.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture for the tests that run the tool. The server is not started by the constructor, so a test
// can first look at the state without one or set up the backend.
class Tool : public linesim::testing::FakeServerTest {
 protected:
  Tool() : FakeServerTest("/tmp/norvak-line-test-XXXXXX") {}
  // Puts the test's own socket in front of the arguments, which keeps the tool away from any real
  // line server on the machine.
  std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", path_});
    return args;
  }
};

TEST_F(Tool, HelpAndVersion) {
  Outcome h = RunTool({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_TRUE(Has(h.out, "Usage: norvak-line"));
  EXPECT_TRUE(Has(h.out, "Exit status"));
  EXPECT_EQ(h.err, "");
  Outcome v = RunTool({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(Has(v.out, "norvak-line "));
  EXPECT_TRUE(Has(v.out, "line protocol 1"));
}

// The server is up during these runs, so a request that slipped through would be recorded. The
// last two cases show that a missing audio file and a missing directory for the recording are
// found before any call is placed, and count as usage errors with status 1.
TEST_F(Tool, UsageErrorsChangeNothing) {
  Start();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--call", "1", "--end", "never"},
           {"--bogus"},
           {},
           {"--call", "1", "--audio", dir_ + "/missing.wav"},
           {"--call", "1", "--save-greeting", dir_ + "/nodir/g.wav"}}) {
    Outcome o = RunTool(With(args));
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_TRUE(Has(o.err, "norvak-line: ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(backend_.Requests().empty());
}

// Three different states must look the same to the user, with exit status 2: no socket file, a
// socket file without a listener, and a server whose backend has no ports.
TEST_F(Tool, NoRunningBoards) {
  Outcome o = RunTool(With({"--call", "1"}));
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(Has(o.err, "no running boards")) << o.err;
  // A socket file that nobody listens on.
  ASSERT_TRUE(LeaveStaleSocket());
  o = RunTool(With({"--call", "1"}));
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(Has(o.err, "no running boards")) << o.err;
  // Boards whose library is stopped report no ports.
  backend_.SetPorts(0);
  Start();
  o = RunTool(With({"--call", "1"}));
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(Tool, OneCallCompletes) {
  // The fake answers at the second ring, so only two of the five allowed rings may appear in the
  // output.
  backend_.SetAutomatic(true, 2, 5);
  Start();
  std::string greeting = dir_ + "/greeting.wav";
  Outcome o = RunTool(With({"--call", "3", "--rings", "5", "--speech", "--end", "hangup", "--talk-ms", "10",
                            "--save-heard", greeting}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // These are parts of lines, not whole ones; the first stops before the closing bracket.
  std::vector<std::string> expected = {"#1 port 3: calling (5 rings, speech, talks after the greeting, hangs up after 10 ms",
                                       "#1 port 3: ringing (1 of 5)",
                                       "#1 port 3: ringing (2 of 5)",
                                       "#1 port 3: answered",
                                       "#1 port 3: caller hung up (busy tone on the line)",
                                       "#1 port 3: what the caller heard saved to " + greeting + " (1234 ms)",
                                       "#1 port 3: completed"};
  std::size_t at = 0;
  for (const auto& e : expected) {
    // Searching from the end of the previous match proves the order while allowing other output in
    // between. When a part is missing, the position stays put so that the later ones are still
    // checked.
    std::size_t found = o.out.find(e, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << e << "\n" << o.out;
    if (found != std::string::npos) at = found + e.size();
  }
  ASSERT_EQ(backend_.Requests().size(), 1u);
  EXPECT_EQ(backend_.Requests()[0].savePath, greeting);
  EXPECT_EQ(backend_.Requests()[0].talkMs, 10);
}

TEST_F(Tool, GreetingQuietTravelsWithTheCall) {
  backend_.SetAutomatic(true, 1, 2);
  Start();
  // The quiet time stands before the first --call and therefore has to reach both requests.
  Outcome o = RunTool(With({"--greeting-quiet-ms", "2500", "--call", "1", "--call", "2"}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "#1 port 1: calling (10 rings, speech, talks after the greeting and 2500 ms of quiet, "))
      << o.out;
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.greetingQuietMs, 2500) << r.port;
  // Not given: the exchange's own.
  o = RunTool(With({"--call", "3"}));
  EXPECT_EQ(o.code, 0) << o.err;
  // The backend keeps the requests of both runs, so the new one is the third; -1 tells the server
  // that no value was given.
  ASSERT_EQ(backend_.Requests().size(), 3u);
  EXPECT_EQ(backend_.Requests()[2].greetingQuietMs, -1);
}

TEST_F(Tool, SeveralCallsAndTheEnvironmentsSocket) {
  backend_.SetAutomatic(true, 1, 3);
  Start();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool looks for it. Its four bytes are no playable recording, which is enough for this run.
  std::ofstream(dir_ + "/caller.wav") << "RIFF";
  // No --socket here: the tool has to find the server through the environment variable. --end
  // silent is the default for calls 1 and 2, and call 8 overrides it.
  Outcome o = RunTool({"--end", "silent", "--call", "1", "--call", "2", "--audio", dir_ + "/caller.wav", "--call",
                       "8", "--end", "talk", "-q"},
                      {"NORVAK_LINE_SOCKET=" + path_});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "#1 port 1: completed"));
  EXPECT_TRUE(Has(o.out, "#2 port 2: completed"));
  EXPECT_TRUE(Has(o.out, "#3 port 8: completed"));
  EXPECT_FALSE(Has(o.out, "ringing"));  // quiet
  EXPECT_TRUE(Has(o.out, "3 calls: 3 completed"));
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<int> ports;
  for (auto& r : reqs) ports.insert(r.port);
  // A set, because the three calls share offset 0 and the test does not rely on the order in which
  // they arrive.
  EXPECT_EQ(ports, (std::set<int>{1, 2, 8}));
}

TEST_F(Tool, PortThatDoesNotExistPlacesNothing) {
  backend_.SetAutomatic(true);
  Start();
  // The fake has 8 ports, so 9 is the first that does not exist. Port 1 is valid, yet its call
  // must not be placed either: the ports of all calls are checked before the first one starts.
  Outcome o = RunTool(With({"--call", "1", "--call", "9"}));
  EXPECT_EQ(o.code, 3);
  EXPECT_TRUE(Has(o.err, "port 9 does not exist")) << o.err;
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(Tool, UnansweredCallFails) {
  // With 0 as the answering ring the fake never answers, so the call runs through all three rings
  // and ends with status 4.
  backend_.SetAutomatic(true, 0, 2);
  Start();
  Outcome o = RunTool(With({"--call", "2", "--rings", "3"}));
  EXPECT_EQ(o.code, 4);
  EXPECT_TRUE(Has(o.out, "ringing (3 of 3)")) << o.out;
  EXPECT_TRUE(Has(o.out, "unanswered")) << o.out;
}

TEST_F(Tool, BusyPortIsRejected) {
  Start();  // hand-driven: the first call never ends on its own
  // The second call finds port 4 taken by the first. The first stays open until the timeout of 1 s
  // cancels it, which also ends the run.
  Outcome o = RunTool(With({"--timeout", "1", "--call", "4", "--call", "4"}));
  // Both a rejection and a timeout happen here, and the rejection decides the status: 3, not the 4
  // that a timeout alone gives in TimeoutHangsUp.
  EXPECT_EQ(o.code, 3) << o.out << o.err;
  EXPECT_TRUE(Has(o.err, "#2 port 4: rejected")) << o.err;
  EXPECT_TRUE(Has(o.err, "timed out")) << o.err;
  EXPECT_TRUE(Has(o.out, "#1 port 4: cancelled")) << o.out;
}

TEST_F(Tool, TimeoutHangsUp) {
  Start();
  Outcome o = RunTool(With({"--timeout", "1", "--call", "5", "--end", "talk"}));
  EXPECT_EQ(o.code, 4);
  EXPECT_TRUE(Has(o.err, "timed out after 1 s: call #1 on port 5 (call=1) is still open: not answered yet")) << o.err;
  EXPECT_TRUE(Has(o.err, "timed out after 1 s: hanging up")) << o.err;
  // Giving up is not enough: the tool must also have the open call ended at the backend, or the
  // port would stay in use.
  EXPECT_EQ(backend_.EndCalls(), 1);
}

TEST_F(Tool, ScenarioWithOffsets) {
  backend_.SetAutomatic(true, 1, 2);
  Start();
  std::ofstream(dir_ + "/calls.txt") << "# demo\n"
                                        "at=150 port=2 audio=silence end=silent talk_ms=5\n"
                                        "at=0   port=1 audio=speech  save=g1.wav\n";
  Outcome o = RunTool(With({"--scenario", dir_ + "/calls.txt"}));
  EXPECT_EQ(o.code, 0) << o.err;
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests arrive in the order of their offsets, while the numbers in the output follow the
  // file: port 2 is written first and stays #1 although it is placed second.
  EXPECT_EQ(reqs[0].port, 1);  // at=0 goes first
  EXPECT_EQ(reqs[0].savePath, dir_ + "/g1.wav");
  EXPECT_EQ(reqs[1].port, 2);
  EXPECT_EQ(reqs[1].end, CallerEnd::Silent);
  EXPECT_TRUE(Has(o.out, "#1 port 2: caller fell silent")) << o.out;
  // A malformed scenario places nothing.
  std::ofstream(dir_ + "/bad.txt") << "port=1\nport=2 colour=blue\n";
  o = RunTool(With({"--scenario", dir_ + "/bad.txt"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "bad.txt:2: unknown key 'colour'")) << o.err;
  EXPECT_EQ(backend_.Requests().size(), 2u);
}

// The program that serves the channel here is this test.
std::string ThisProcess() {
  // readlink adds no terminating NUL; the zeroed buffer and the size reduced by one make sure
  // there is one.
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "?";
  return "process " + std::to_string(getpid()) + " (" + exe + ")";
}

TEST_F(Tool, Ports) {
  Start();
  Outcome o = RunTool(With({"--ports"}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "8 ports on 2 boards\nserved by " + ThisProcess() + " on " + path_ + "\n");
}

// --status: a table of the ports for a monitor, exit status 0 while the
// boards run and 2 when nobody serves the channel or the library stopped.
TEST_F(Tool, StatusOfEveryPort) {
  backend_.SetPorts(2);
  linesim::PortReport refused;
  refused.kind = "sip";
  // Being usable and being active are separate columns: this port is refused but keeps the default
  // activity, so its row reads "no" and "idle".
  refused.usable = false;
  refused.reason = "password file /etc/p: mode 644, must be 600";
  refused.forMs = 61000;
  linesim::PortReport talking;
  talking.kind = "sip";
  talking.activity = linesim::PortActivity::InCall;
  talking.forMs = 2500;
  backend_.SetReport(1, refused);
  backend_.SetReport(2, talking);
  // Run before Start, so nobody serves the channel yet.
  Outcome none = RunTool(With({"--status"}));
  EXPECT_EQ(none.code, kExitNoBoards) << none.out;
  Start();
  Outcome o = RunTool(With({"--status"}));
  ASSERT_EQ(o.code, kExitOk) << o.err;
  std::istringstream lines(o.out);
  std::string heading, columns, one, two, more;
  std::getline(lines, heading);
  std::getline(lines, columns);
  std::getline(lines, one);
  std::getline(lines, two);
  EXPECT_FALSE(std::getline(lines, more));
  EXPECT_EQ(heading, "2 ports on 2 boards, served by " + ThisProcess() + " on " + path_);
  EXPECT_EQ(columns.rfind("Port  Kind  Usable  State    Since", 0), 0u) << columns;
  // Splits a row at blanks. "Since" takes two words, date and time, so a row without a reason has
  // 7 fields: port, kind, usable, state, date, time and seconds. The reason of the refused port
  // adds more words, hence the looser check on its size.
  auto fields = [](const std::string& row) {
    std::istringstream in(row);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
  };
  const auto f1 = fields(one), f2 = fields(two);
  ASSERT_GE(f1.size(), 7u) << one;
  ASSERT_EQ(f2.size(), 7u) << two;
  EXPECT_EQ(std::vector<std::string>(f1.begin(), f1.begin() + 4), (std::vector<std::string>{"1", "sip", "no", "idle"}));
  // The time in the state is printed in seconds with one decimal: 61000 ms gives 61.0 and 2500 ms
  // gives 2.5.
  EXPECT_EQ(f1[6], "61.0");
  EXPECT_TRUE(Has(one, "  password file /etc/p: mode 644, must be 600")) << one;
  EXPECT_EQ(std::vector<std::string>(f2.begin(), f2.begin() + 4), (std::vector<std::string>{"2", "sip", "yes", "call"}));
  EXPECT_EQ(f2[6], "2.5");
  EXPECT_EQ(f2[4].size(), 10u) << two;  // the date and time it began
  // The server keeps running and accepting connections; a port count of 0 alone must turn the
  // result into "no running boards".
  backend_.SetPorts(0);  // the library stopped
  Outcome stopped = RunTool(With({"--status"}));
  EXPECT_EQ(stopped.code, kExitNoBoards);
  EXPECT_TRUE(Has(stopped.err, "no running boards")) << stopped.err;
}

TEST_F(Tool, VersionNamesTheServingProgram) {
  // Unlike --status, --version succeeds without a server, since its main answer is the tool's own
  // version.
  Outcome none = RunTool(With({"--version"}));
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(Has(none.out, "line channel " + path_ + ": no running boards")) << none.out;
  Start();
  Outcome v = RunTool(With({"--version"}));
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_TRUE(Has(v.out, "norvak-line ")) << v.out;
  EXPECT_TRUE(Has(v.out, "line channel " + path_ + ": served by " + ThisProcess() + ", version ")) << v.out;
  EXPECT_TRUE(Has(v.out, ", line protocol 1 revision " + std::to_string(linesim::kProtocolRevision) + "\n"))
      << v.out;
}

// A call that starts later than the server's idle time: the tool keeps its
// connection alive meanwhile.
TEST_F(Tool, WaitingForALateCallKeepsTheConnection) {
  backend_.SetAutomatic(true, 1, 2);
  linesim::LineServerOptions options;
  // The call at 1200 ms lies four idle periods away, so a tool that stayed silent until then would
  // lose its connection. The server is started by hand because this limit has to be passed in its
  // options.
  options.idleTimeoutMs = 300;
  std::string err;
  server_ = linesim::StartLineServer(backend_, path_, options, &err);
  ASSERT_TRUE(server_) << err;
  Outcome o = RunTool(With({"--call", "2", "--at", "1200", "--silence", "--talk-ms", "10"}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(backend_.Requests().size(), 1u);
}

TEST_F(Tool, RefusedConnectionSaysWhy) {
  linesim::LineServerOptions options;
  options.maxClients = 1;
  std::string err;
  server_ = linesim::StartLineServer(backend_, path_, options, &err);
  ASSERT_TRUE(server_) << err;
  auto holder = linesim::LineConnection::Connect(path_, &err);
  ASSERT_TRUE(holder) << err;
  // Connecting alone does not prove that the server has taken the client in, since the kernel can
  // complete a connect before the server accepts it. The reply to PING does, so the tool is sure
  // to meet a full server. The holder has to stay in scope until the loop is done, or the slot
  // would become free.
  ASSERT_TRUE(holder->SendLine("PING"));
  std::string line;
  ASSERT_EQ(holder->ReadLine(&line, 5000), 1);  // the slot is taken
  for (const auto& args : std::vector<std::vector<std::string>>{{"--ports"}, {"--call", "1"}}) {
    Outcome o = RunTool(With(args));
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_TRUE(Has(o.err, "norvak-line: the boards refused the connection: too many clients (1)")) << o.err;
    // The refusal has to be recognised as such and not be reported as a mismatch of the protocol.
    EXPECT_FALSE(Has(o.err, "protocol")) << o.err;
  }
  EXPECT_TRUE(backend_.Requests().empty());
}

}  // namespace
}  // namespace norvakline
