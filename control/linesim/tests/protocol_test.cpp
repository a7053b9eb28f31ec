// Table tests of the line protocol's parser and formatters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/linesim/protocol.h"
#include "control/linesim/heardfile.h"

namespace linesim {
namespace {

// Pins down the text that passes between a line client and server, and which files a call may read
// or replace. The table of BadCase rows feeds BadRequest, one test per row, with lines
// ParseRequest must refuse and the code for each; the tests after it cover lines it accepts and
// check that it reads back what FormatRequest writes. FormatEvent, FormatError and ParseReply are
// checked for the other direction. The Paths tests run the file checks and SaveHeardFile on real
// files in a temporary directory made afresh for each test.
struct BadCase {
  std::string line;
  ErrCode code;
};

class BadRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRequest, IsRejectedWithItsCode) {
  Request r;
  ProtocolError e;
  EXPECT_FALSE(ParseRequest(GetParam().line, &r, &e)) << GetParam().line;
  EXPECT_EQ(static_cast<int>(e.code), static_cast<int>(GetParam().code)) << GetParam().line << " -> " << e.message;
  EXPECT_FALSE(e.message.empty());
}

// Some rows also fix the order of the checks: greeting_quiet_ms=1 given twice is below the least
// allowed, 100, yet the code is DuplicateKey, and 5000 letters after PING are LineTooLong, not
// Syntax. Other rows pair values that are fine alone, such as start=answer with
// greeting_quiet_ms=2000. Limits are tried one step outside: port 65536, rings 101, a caller of
// 257 bytes. Rows with a NUL give std::string a length, as it would otherwise stop there.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRequest,
    ::testing::Values(
        BadCase{"", ErrCode::Syntax}, BadCase{"\r", ErrCode::Syntax}, BadCase{" PING", ErrCode::Syntax},
        BadCase{"PING ", ErrCode::Syntax}, BadCase{"CALL  port=1", ErrCode::Syntax},
        BadCase{"CALL\tport=1", ErrCode::Syntax}, BadCase{std::string("PI\0NG", 5), ErrCode::Syntax},
        BadCase{std::string("CALL port=1\0", 12), ErrCode::Syntax}, BadCase{"CALL port=\xC3\xA9", ErrCode::Syntax},
        BadCase{"CALL port=1\x7F", ErrCode::Syntax}, BadCase{"CALL port", ErrCode::Syntax},
        BadCase{"CALL =1", ErrCode::Syntax}, BadCase{"CALL Port=1", ErrCode::Syntax},
        BadCase{"CALL po-rt=1", ErrCode::Syntax},
        // verbs
        BadCase{"ping", ErrCode::UnknownVerb}, BadCase{"DIAL port=1", ErrCode::UnknownVerb},
        BadCase{"CALL1 port=1", ErrCode::UnknownVerb}, BadCase{"port=1", ErrCode::UnknownVerb},
        // keys
        BadCase{"PING x=1", ErrCode::UnknownKey}, BadCase{"PORTS all=1", ErrCode::UnknownKey},
        BadCase{"CALL port=1 colour=red", ErrCode::UnknownKey}, BadCase{"HANGUP port=1", ErrCode::UnknownKey},
        BadCase{"CALL port=1 port=2", ErrCode::DuplicateKey},
        BadCase{"CALL port=1 rings=2 rings=2", ErrCode::DuplicateKey}, BadCase{"CALL", ErrCode::MissingKey},
        BadCase{"CALL rings=3", ErrCode::MissingKey}, BadCase{"CALL port=1 audio=file", ErrCode::MissingKey},
        BadCase{"HANGUP", ErrCode::MissingKey},
        // numbers
        BadCase{"CALL port=0", ErrCode::BadValue}, BadCase{"CALL port=-1", ErrCode::BadValue},
        BadCase{"CALL port=+1", ErrCode::BadValue}, BadCase{"CALL port=01", ErrCode::BadValue},
        BadCase{"CALL port=1x", ErrCode::BadValue}, BadCase{"CALL port=1.0", ErrCode::BadValue},
        BadCase{"CALL port=65536", ErrCode::BadValue},
        BadCase{"CALL port=99999999999999999999999", ErrCode::BadValue},
        BadCase{"CALL port= ", ErrCode::Syntax}, BadCase{"CALL port=", ErrCode::BadValue},
        BadCase{"CALL port=1 rings=0", ErrCode::BadValue}, BadCase{"CALL port=1 rings=101", ErrCode::BadValue},
        BadCase{"CALL port=1 talk_ms=3600001", ErrCode::BadValue},
        BadCase{"CALL port=1 talk_ms=5s", ErrCode::BadValue},
        BadCase{"CALL port=1 greeting_quiet_ms=99", ErrCode::BadValue},
        BadCase{"CALL port=1 greeting_quiet_ms=60001", ErrCode::BadValue},
        BadCase{"CALL port=1 start=answer greeting_quiet_ms=2000", ErrCode::BadValue},
        BadCase{"CALL port=1 greeting_quiet_ms=1 greeting_quiet_ms=1", ErrCode::DuplicateKey},
        BadCase{"HANGUP call=0", ErrCode::BadValue}, BadCase{"HANGUP call=abc", ErrCode::BadValue},
        // words
        BadCase{"CALL port=1 audio=music", ErrCode::BadValue}, BadCase{"CALL port=1 end=never", ErrCode::BadValue},
        BadCase{"CALL port=1 end=HANGUP", ErrCode::BadValue}, BadCase{"CALL port=1 start=later", ErrCode::BadValue},
        BadCase{"CALL port=1 end=talk talk_ms=100", ErrCode::BadValue},
        BadCase{"CALL port=1 audio=speech file=/tmp/a.wav", ErrCode::BadValue},
        // the caller: text without control bytes, at most 256 bytes
        BadCase{"CALL port=1 from=11%0Aport=9", ErrCode::BadValue},
        BadCase{"CALL port=1 from=%1B[2J", ErrCode::BadValue}, BadCase{"CALL port=1 from=a%7F", ErrCode::BadValue},
        BadCase{"CALL port=1 from=" + std::string(257, '1'), ErrCode::BadValue},
        BadCase{"CALL port=1 from=1 from=2", ErrCode::DuplicateKey},
        // escapes
        BadCase{"CALL port=1 save=/tmp/a%", ErrCode::BadValue}, BadCase{"CALL port=1 save=/tmp/a%4", ErrCode::BadValue},
        BadCase{"CALL port=1 save=/tmp/a%G0", ErrCode::BadValue},
        BadCase{"CALL port=1 save=/tmp/a%00b", ErrCode::BadValue},
        // paths
        BadCase{"CALL port=1 audio=file file=caller.wav", ErrCode::BadPath},
        BadCase{"CALL port=1 save=greeting.wav", ErrCode::BadPath},
        BadCase{"CALL port=1 save=~/greeting.wav", ErrCode::BadPath},
        // length
        BadCase{"PING " + std::string(5000, 'a'), ErrCode::LineTooLong},
        BadCase{"CALL port=1 save=/" + std::string(4090, 'a'), ErrCode::LineTooLong}));

TEST(ParseRequest, SimpleVerbs) {
  Request r;
  ProtocolError e;
  ASSERT_TRUE(ParseRequest("PING", &r, &e));
  EXPECT_EQ(r.verb, Verb::Ping);
  // A CR at the end is accepted, as from a client that ends its lines with CR LF; a CR alone is
  // refused by the table above.
  ASSERT_TRUE(ParseRequest("VERSION\r", &r, &e));
  EXPECT_EQ(r.verb, Verb::Version);
  ASSERT_TRUE(ParseRequest("PORTS", &r, &e));
  EXPECT_EQ(r.verb, Verb::Ports);
  ASSERT_TRUE(ParseRequest("QUIT", &r, &e));
  EXPECT_EQ(r.verb, Verb::Quit);
  ASSERT_TRUE(ParseRequest("HANGUP call=17", &r, &e));
  EXPECT_EQ(r.verb, Verb::Hangup);
  EXPECT_EQ(r.callNo, 17u);
}

// Only port must be given. In talkMs and greetingQuietMs, -1 stands for a key that was not sent,
// which has to differ from talk_ms=0, a value in its own right in the next test.
TEST(ParseRequest, CallDefaults) {
  Request r;
  ProtocolError e;
  ASSERT_TRUE(ParseRequest("CALL port=3", &r, &e)) << e.message;
  EXPECT_EQ(r.verb, Verb::Call);
  EXPECT_EQ(r.call.port, 3);
  EXPECT_EQ(r.call.rings, 10);
  EXPECT_EQ(r.call.audio, CallerAudio::Speech);
  EXPECT_EQ(r.call.end, CallerEnd::Hangup);
  EXPECT_EQ(r.call.talkMs, -1);  // the file's length, or 5000 ms
  EXPECT_EQ(r.call.start, CallerStart::AfterGreeting);
  EXPECT_EQ(r.call.greetingQuietMs, -1);  // the exchange's own
  EXPECT_TRUE(r.call.savePath.empty());
}

// Takes port, rings and greeting_quiet_ms at the ends of their ranges, the near side of limits
// that the table steps over.
TEST(ParseRequest, CallEveryKey) {
  Request r;
  ProtocolError e;
  ASSERT_TRUE(ParseRequest("CALL port=65535 rings=100 audio=file file=/a%20b/c%25.wav talk_ms=0 end=silent "
                           "save=/tmp/g%C3%A9.wav greeting_quiet_ms=100",
                           &r, &e))
      << e.message;
  EXPECT_EQ(r.call.port, 65535);
  EXPECT_EQ(r.call.rings, 100);
  EXPECT_EQ(r.call.audio, CallerAudio::File);
  EXPECT_EQ(r.call.audioFile, "/a b/c%.wav");
  EXPECT_EQ(r.call.talkMs, 0);
  EXPECT_EQ(r.call.end, CallerEnd::Silent);
  EXPECT_EQ(r.call.savePath, "/tmp/g\xC3\xA9.wav");
  EXPECT_EQ(r.call.greetingQuietMs, 100);
  EXPECT_TRUE(r.call.from.empty());  // unknown unless given
  ASSERT_TRUE(ParseRequest("CALL port=1 from=Ana%20Souza%20%3C1133334444%3E", &r, &e)) << e.message;
  EXPECT_EQ(r.call.from, "Ana Souza <1133334444>");
  ASSERT_TRUE(ParseRequest("CALL port=1 from=" + std::string(256, '1'), &r, &e)) << e.message;
  EXPECT_EQ(r.call.from.size(), 256u);
  // CHECK takes the same keys as CALL, and they need no fixed order: here end comes before port.
  ASSERT_TRUE(ParseRequest("CHECK end=talk port=1 audio=silence start=answer", &r, &e)) << e.message;
  EXPECT_EQ(r.call.start, CallerStart::AtAnswer);
  EXPECT_EQ(r.verb, Verb::Check);
  EXPECT_EQ(r.call.end, CallerEnd::Talk);
  EXPECT_EQ(r.call.audio, CallerAudio::Silence);
}

TEST(ParseRequest, LongestLineIsAccepted) {
  // 4095 bytes and the LF make the limit exactly.
  std::string line = "CALL port=1 save=/";
  line += std::string(4095 - line.size(), 'a');
  ASSERT_EQ(line.size(), 4095u);
  Request r;
  ProtocolError e;
  EXPECT_TRUE(ParseRequest(line, &r, &e)) << e.message;
  line += 'a';
  EXPECT_FALSE(ParseRequest(line, &r, &e));
  EXPECT_EQ(e.code, ErrCode::LineTooLong);
}

TEST(FormatRequest, RoundTrips) {
  Request r;
  r.verb = Verb::Call;
  r.call.port = 7;
  r.call.rings = 3;
  r.call.audio = CallerAudio::File;
  r.call.audioFile = "/home/x/my caller.wav";
  r.call.end = CallerEnd::Silent;
  r.call.talkMs = 1500;
  r.call.greetingQuietMs = 60000;
  r.call.savePath = "/tmp/50%.wav";
  std::string line = FormatRequest(r);
  // The full text is compared, so key order counts. start is written though the test never sets
  // it, from is left out while it is empty, and only the space and the percent sign are escaped.
  EXPECT_EQ(line, "CALL port=7 rings=3 audio=file file=/home/x/my%20caller.wav start=greeting greeting_quiet_ms=60000 end=silent talk_ms=1500 save=/tmp/50%25.wav");
  Request back;
  ProtocolError e;
  ASSERT_TRUE(ParseRequest(line, &back, &e)) << e.message;
  EXPECT_EQ(back.call.audioFile, r.call.audioFile);
  EXPECT_EQ(back.call.savePath, r.call.savePath);
  EXPECT_EQ(back.call.talkMs, 1500);
  EXPECT_EQ(back.call.greetingQuietMs, 60000);
  // talkMs is still 1500 here, and the table refuses end=talk together with talk_ms. The line can
  // only be read back if FormatRequest leaves talk_ms out for Talk.
  r.call.end = CallerEnd::Talk;
  ASSERT_TRUE(ParseRequest(FormatRequest(r), &back, &e)) << e.message;
  EXPECT_EQ(back.call.end, CallerEnd::Talk);
  r.call.from = "Jos\xC3\xA9 <11 3333-4444>";
  line = FormatRequest(r);
  // The two bytes of the accented letter must be escaped, as the parser refuses them raw. The
  // angle brackets go out plain, although the parser also takes them as %3C and %3E.
  EXPECT_NE(line.find(" from=Jos%C3%A9%20<11%203333-4444>"), std::string::npos) << line;
  ASSERT_TRUE(ParseRequest(line, &back, &e)) << e.message;
  EXPECT_EQ(back.call.from, r.call.from);
}

TEST(FormatEvent, EveryKindParsesBack) {
  // One event serves all kinds and its fields are not cleared, so each line must show its own
  // kind's fields alone: heardMs is still 2500 when talking is formatted.
  CallEvent ev;
  ev.kind = CallEventKind::Ringing;
  ev.ring = 2;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 ringing ring=2");
  ev.kind = CallEventKind::Answered;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 answered");
  ev.kind = CallEventKind::GreetingHeard;
  ev.heardMs = 2500;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 greeting_heard sound_ms=2500");
  ev.kind = CallEventKind::Talking;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 talking");
  ev.kind = CallEventKind::Silent;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 silent");
  ev.kind = CallEventKind::HungUp;
  ev.byCaller = true;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 hungup by=caller");
  ev.byCaller = false;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 hungup by=machine");
  ev.kind = CallEventKind::Saved;
  ev.path = "/tmp/a b.wav";
  ev.heardMs = 4000;
  EXPECT_EQ(FormatEvent(17, ev), "EVENT call=17 saved path=/tmp/a%20b.wav heard_ms=4000");
  Reply rep;
  ASSERT_TRUE(ParseReply(FormatEvent(17, ev), &rep));
  EXPECT_EQ(rep.kind, Reply::Kind::Event);
  EXPECT_EQ(rep.callNo, 17u);
  EXPECT_EQ(rep.event, "saved");
  EXPECT_EQ(rep.fields["path"], "/tmp/a b.wav");
  // An Ended event starts with END instead of EVENT, and ParseReply gives it a kind of its own.
  // The reason's space is escaped, since a space parts one field from the next.
  ev.kind = CallEventKind::Ended;
  ev.result = CallResult::Failed;
  ev.reason = "line dropped";
  EXPECT_EQ(FormatEvent(17, ev), "END call=17 result=failed reason=line%20dropped");
  ASSERT_TRUE(ParseReply(FormatEvent(17, ev), &rep));
  EXPECT_EQ(rep.kind, Reply::Kind::End);
  EXPECT_EQ(rep.fields["result"], "failed");
  EXPECT_EQ(rep.fields["reason"], "line dropped");
}

TEST(ParseReply, OkAndErr) {
  Reply r;
  ASSERT_TRUE(ParseReply("OK ports=8 boards=2", &r));
  EXPECT_EQ(r.kind, Reply::Kind::Ok);
  EXPECT_EQ(r.fields["ports"], "8");
  ASSERT_TRUE(ParseReply("OK call=5", &r));
  EXPECT_EQ(r.fields["call"], "5");
  ASSERT_TRUE(ParseReply("OK pong", &r));
  // A bare word after OK becomes a key of fields, looked up with count() because no value was sent
  // with it.
  EXPECT_TRUE(r.fields.count("pong"));
  ASSERT_TRUE(ParseReply("ERR 406 port 9 does not exist", &r));
  EXPECT_EQ(r.kind, Reply::Kind::Err);
  EXPECT_EQ(r.errCode, 406);
  EXPECT_EQ(r.message, "port 9 does not exist");
  // Refused in turn for a code that is not a number, an unknown first word, no call number, no
  // event name, and no call number on END.
  EXPECT_FALSE(ParseReply("ERR x y", &r));
  EXPECT_FALSE(ParseReply("HELLO", &r));
  EXPECT_FALSE(ParseReply("EVENT answered", &r));
  EXPECT_FALSE(ParseReply("EVENT call=1", &r));
  EXPECT_FALSE(ParseReply("END result=completed", &r));
}

TEST(FormatError, KeepsTheLineClean) {
  EXPECT_EQ(FormatError({ErrCode::Syntax, "bad\nline\0"}), "ERR 400 bad?line");
}

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it made over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/linesim-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // These four bytes are enough for CheckCallPaths in the tests below, both as the caller's
    // audio and as a file to replace. The temporary stream closes at the end of the statement, so
    // the file is complete when a test starts.
    std::ofstream(dir_ + "/caller.wav") << "RIFF";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  bool Check(CallRequest c, ErrCode* code) {
    ProtocolError e;
    bool ok = CheckCallPaths(c, &e);
    *code = e.code;
    return ok;
  }
  std::string dir_;
};

TEST_F(Paths, ReadableRegularFileOnly) {
  CallRequest c;
  c.audio = CallerAudio::File;
  ErrCode code;
  c.audioFile = dir_ + "/caller.wav";
  EXPECT_TRUE(Check(c, &code));
  c.audioFile = dir_ + "/missing.wav";
  EXPECT_FALSE(Check(c, &code));
  EXPECT_EQ(code, ErrCode::BadPath);
  c.audioFile = dir_;
  EXPECT_FALSE(Check(c, &code));
  // A device can be opened and read, so this shows that being readable is not enough.
  c.audioFile = "/dev/null";
  EXPECT_FALSE(Check(c, &code));
  c.audioFile = "relative.wav";
  EXPECT_FALSE(Check(c, &code));
  // Root may read a file whatever its mode, so this refusal can only be tested as another user.
  // TearDown can still remove the file, as unlinking needs permission on the directory, not on the
  // file.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir_ + "/caller.wav").c_str(), 0), 0);
    c.audioFile = dir_ + "/caller.wav";
    EXPECT_FALSE(Check(c, &code));
  }
}

TEST_F(Paths, SaveTargets) {
  CallRequest c;
  ErrCode code;
  c.savePath = dir_ + "/greeting.wav";
  EXPECT_TRUE(Check(c, &code));
  c.savePath = dir_ + "/caller.wav";  // an existing file is replaced
  EXPECT_TRUE(Check(c, &code));
  // Only the last part of a save path may be new; a missing directory is a refusal.
  c.savePath = dir_ + "/nodir/greeting.wav";
  EXPECT_FALSE(Check(c, &code));
  c.savePath = dir_;
  EXPECT_FALSE(Check(c, &code));
  c.savePath = dir_ + "/";
  EXPECT_FALSE(Check(c, &code));
  ASSERT_EQ(symlink("/etc/passwd", (dir_ + "/link.wav").c_str()), 0);
  c.savePath = dir_ + "/link.wav";
  EXPECT_FALSE(Check(c, &code));
  EXPECT_EQ(code, ErrCode::BadPath);
}

// What may be saved over: nothing, or a WAV of the user's with one link;
// everything else is left alone, with the reason.
TEST_F(Paths, SaveReplacesOnlyAWavOfTheUsers) {
  // The NULs in the size field need the explicit length: 4 bytes each for RIFF, the size, the form
  // and the chunk name make 16. Both heads start with RIFF and differ at the form, WAVE or AVI, so
  // RIFF alone cannot decide.
  const std::string wavHead("RIFF\x24\0\0\0WAVEfmt ", 16), aviHead("RIFF\x10\0\0\0AVI LIST", 16);
  std::ofstream(dir_ + "/notes.txt") << "a text file, not a sound\n";
  std::ofstream(dir_ + "/movie.avi") << aviHead;
  std::ofstream(dir_ + "/old.wav") << wavHead;
  std::ofstream(dir_ + "/linked.wav") << wavHead;
  ASSERT_EQ(link((dir_ + "/linked.wav").c_str(), (dir_ + "/second-name.wav").c_str()), 0);
  std::ofstream(dir_ + "/theirs.wav") << wavHead;
  // Only root can give a file away. For other users the chown is not tried, the file stays theirs,
  // and its row below expects it to be allowed.
  const bool otherOwner = geteuid() == 0 && chown((dir_ + "/theirs.wav").c_str(), 4242, 4242) == 0;
  // Points to a WAV that may be replaced under its own name, so a check that followed the link
  // would accept it.
  ASSERT_EQ(symlink((dir_ + "/old.wav").c_str(), (dir_ + "/to-old.wav").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.wav").c_str(), 0600), 0);
  const struct {
    std::string path;
    bool allowed;
    std::string reason;  // part of the refusal
  } cases[] = {
      {dir_ + "/new.wav", true, ""},
      {dir_ + "/old.wav", true, ""},
      {dir_ + "/notes.txt", false, "exists and is not a WAV file; it is left alone"},
      {dir_ + "/movie.avi", false, "exists and is not a WAV file"},
      {"/etc/passwd", false, "/etc/passwd: "},
      {dir_ + "/linked.wav", false, "has other hard links"},
      {dir_ + "/to-old.wav", false, "is a symbolic link"},
      {dir_ + "/fifo.wav", false, "not a regular file"},
      {dir_ + "/theirs.wav", !otherOwner, otherOwner ? "belongs to uid 4242" : ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    std::string why;
    // CheckSavePath and SaveHeardFile must give the same verdict for each path; the check comes
    // first, while the file is still as it was.
    EXPECT_EQ(CheckSavePath(k.path, &why), k.allowed) << why;
    EXPECT_NE(why.find(k.reason), std::string::npos) << why;
    const std::vector<std::int16_t> heard(800, 1000);
    const bool fifo = k.path.find("fifo") != std::string::npos;  // not read: it would wait for a writer
    std::string before;
    if (!fifo) {
      std::ifstream in(k.path, std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(SaveHeardFile(k.path, heard, &why), k.allowed) << why;
    if (!k.allowed && !fifo) {
      std::ifstream in(k.path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "a refused file was changed";
    }
    if (k.allowed) {
      // lstat looks at the path itself, so a symbolic link there would not pass as a regular file.
      struct stat st {};
      ASSERT_EQ(lstat(k.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // 800 samples of 2 bytes are 1600, after a 44-byte WAV header: 1644. For old.wav, 16 bytes
      // before, this also shows that the old content was replaced and not appended to.
      EXPECT_EQ(st.st_size, 44 + 1600);
    }
  }
  // The link's target is untouched, and nothing is left beside the files.
  for (const auto& f : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(f.path().filename().string().rfind(".heard.", 0), std::string::npos) << f.path();
}

TEST(Decimal, Boundaries) {
  long long v = -1;
  EXPECT_TRUE(ParseDecimal("0", 0, 5, &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ParseDecimal("5", 0, 5, &v));
  EXPECT_FALSE(ParseDecimal("6", 0, 5, &v));
  EXPECT_FALSE(ParseDecimal("", 0, 5, &v));
  EXPECT_FALSE(ParseDecimal("00", 0, 5, &v));
  // This number fits in a long long, so it is refused without any overflow; the table's row of
  // nines is the one too long to fit.
  EXPECT_FALSE(ParseDecimal("1234567890123456789", 0, 5, &v));
}

}  // namespace
}  // namespace linesim
