// The messages' web page, its units: ranges, forms, cookies and hosts; the
// password file; logins, sessions and the failed-login limit; messages
// named only by their archive names; one byte range; the token that every
// change needs; and the same requests through the HTTP server on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/tonegen.h"
#include "control/media/messagestore.h"
#include "control/media/tests/support.h"
#include "tools/norvak-messages/marks.h"
#include "tools/norvak-messages/messages.h"
#include "tools/norvak-messages/web/http.h"
#include "tools/norvak-messages/web/login.h"
#include "tools/norvak-messages/web/server.h"
#include "tools/norvak-messages/web/webapp.h"
#include "tools/norvak-messages/web/webcommand.h"

namespace norvakmessages::web {
namespace {

namespace fs = std::filesystem;

// Checks ParseRange on its own, apart from files and HTTP. A well-formed single range is cut to
// the file, one with no byte inside the file or with several parts is Unsatisfiable, and one that
// does not parse is Malformed. AudioWholeOrOneRange shows what the page makes of them: 206, 416
// and 400.
TEST(WebHttp, OneByteRange) {
  // The last valid position is 999, one less than the size. So "bytes=990-" and "bytes=-10" name
  // the same ten bytes, 990 to 999, and "bytes=1000-" is the first start past the end.
  constexpr uint64_t kSize = 1000;
  // Both positions are inclusive. Numbers too long for 64 bits are valid input: as an end or a
  // suffix length they are cut to the file, as a start they lie past its end. In rows of another
  // kind than One the zeros only fill the columns.
  const struct {
    const char* header;
    RangeKind kind;
    uint64_t first, last;
  } cases[] = {
      {"", RangeKind::Whole, 0, 0},
      {"bytes=0-9", RangeKind::One, 0, 9},
      {"bytes=990-", RangeKind::One, 990, 999},
      {"bytes=-10", RangeKind::One, 990, 999},
      {"bytes=-5000", RangeKind::One, 0, 999},
      {"bytes=0-5000", RangeKind::One, 0, 999},
      {"bytes=999-999", RangeKind::One, 999, 999},
      {"bytes=0-99999999999999999999999999", RangeKind::One, 0, 999},
      {"bytes=-99999999999999999999999999", RangeKind::One, 0, 999},
      {"bytes=1000-", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=1000-2000", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=18446744073709551615-", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999999-", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-9", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-0,0-0,0-0,0-0", RangeKind::Unsatisfiable, 0, 0},
      {"bytes=9-3", RangeKind::Malformed, 0, 0},
      {"bytes=a-b", RangeKind::Malformed, 0, 0},
      {"bytes=+1-2", RangeKind::Malformed, 0, 0},
      {"bytes= 1-2", RangeKind::Malformed, 0, 0},
      {"bytes=-", RangeKind::Malformed, 0, 0},
      {"bytes=", RangeKind::Malformed, 0, 0},
      {"bytes=5", RangeKind::Malformed, 0, 0},
      {"bytes=-1-2", RangeKind::Malformed, 0, 0},
      {"items=0-1", RangeKind::Malformed, 0, 0},
      {"bytes=99999999999999999999999999-5", RangeKind::Malformed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r;
    EXPECT_EQ(int(ParseRange(c.header, kSize, &r)), int(c.kind));
    // The positions are compared for One alone; for the other kinds the test asks nothing of what
    // r holds.
    if (c.kind == RangeKind::One) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
  // With a size of 0 not even position 0 exists, so the open range from 0 that fits every other
  // file has no byte to give here.
  ByteRange r;
  EXPECT_EQ(ParseRange("bytes=0-", 0, &r), RangeKind::Unsatisfiable);  // an empty file
}

TEST(WebHttp, FormsCookiesHosts) {
  // Covers the decoding in one string: "+" becomes a space, %2B a plus sign and %3D an equals
  // sign. "vazio=" and the bare "x" are both present with an empty value, so at() finds them
  // instead of throwing.
  auto form = ParseForm("usuario=ana&senha=a+b%2Bc%3D&vazio=&x");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("usuario"), "ana");
  EXPECT_EQ(form->at("senha"), "a b+c=");
  EXPECT_EQ(form->at("vazio"), "");
  EXPECT_EQ(form->at("x"), "");
  // One bad pair refuses the whole form: a name given twice, an escape with wrong or missing
  // digits, an escaped newline or NUL, an empty name, or a broken escape inside the name.
  const char* bad[] = {"a=1&a=2", "a=%zz", "a=%4", "a=%0a", "=1", "a=%00", "%=1"};
  for (const char* b : bad) EXPECT_FALSE(ParseForm(b)) << b;

  EXPECT_EQ(CookieValue("a=1; sessao=abc; b=2", "sessao"), "abc");
  // The name has to match from its first letter; a cookie whose name merely ends in "sessao" is a
  // different cookie.
  EXPECT_EQ(CookieValue("xsessao=abc", "sessao"), "");
  EXPECT_EQ(CookieValue("", "sessao"), "");

  // The expected name is in lower case, without port or brackets, and is empty for a header that
  // does not parse, such as a port above 65535. The names that begin with "127.0.0.1." or
  // "localhost." guard against a loopback check that compares only the beginning.
  const struct {
    const char* host;
    const char* name;
    bool loopback;
  } hosts[] = {
      {"127.0.0.1:8765", "127.0.0.1", true}, {"LocalHost:1", "localhost", true}, {"[::1]:8765", "::1", true},
      {"127.1.2.3", "127.1.2.3", true},      {"example.org", "example.org", false},
      {"127.0.0.1.nip.io:8765", "127.0.0.1.nip.io", false}, {"localhost.evil:80", "localhost.evil", false},
      {"a b", "", false}, {"[::1", "", false}, {"h:99999", "", false}, {"h:x", "", false}, {"", "", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(HostName(h.host), h.name);
    EXPECT_EQ(IsLoopbackHost(HostName(h.host)), h.loopback);
  }
  EXPECT_EQ(JsonString("a\"b\\c\n<x>\x01"), "\"a\\\"b\\\\c\\n\\u003cx\\u003e\\u0001\"");
  // 32 random bytes make 64 hex digits, the length the tests below expect of the session cookie's
  // value and of the token.
  EXPECT_EQ(RandomHex(32).size(), 64u);
  EXPECT_NE(RandomHex(32), RandomHex(32));
}

// Gives each test an archive of three messages, a password file with the user "ana" and a WebApp
// on a clock that the test moves. Do hands requests straight to the WebApp, so most tests need no
// socket; the last ones put a WebServer in front of the same app_. GoogleTest builds a new fixture
// for each test, so sessions and failed logins do not carry over.
class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs that run at the same time apart. Tests within one
    // process share the path, hence the removal before use, which also clears what a killed run
    // left behind.
    dir_ = fs::temp_directory_path() / ("norvak_webapp_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    archive_ = (dir_ / "arquivo").string();
    // The ports are deliberately not in the order of the hours: newest first gives ports 2, 1, 3,
    // which a sort by port in either direction would not.
    Record(3, 9, 1.0);
    Record(1, 10, 2.0);
    Record(2, 11, 1.0);
    // A file in the archive that is no message; later tests check that it is neither listed,
    // served nor deleted.
    std::ofstream(archive_ + "/notas.txt") << "not a message\n";
    passwords_ = (dir_ / "config" / "pelmora" / "norvak-messages.passwd").string();
    std::string error;
    const std::string hash = HashPassword("segredo-da-ana", &error);
    ASSERT_FALSE(hash.empty()) << error;
    ASSERT_TRUE(WritePassword(passwords_, "ana", hash, &error)) << error;
    MakeApp(false);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces app_ with a new one, so a test that calls it later has to log in again. Call it
  // before WebServer::Start, which is given the bare pointer app_.get().
  void MakeApp(bool tls) {
    WebConfig c;
    c.archive = archive_;
    c.tones = *norvakctl::BuiltInCallProgressConfig().Find("BR");
    c.passwordFile = passwords_;
    c.tls = tls;
    // The app reads the time through the fixture, so adding to now_ ages sessions and blocks at
    // once, without sleeping. The function holds this, so the app must not outlive the fixture.
    c.now = [this] { return now_; };
    app_ = std::make_unique<WebApp>(c);
  }

  // Makes a real message with the recorder, so that the tests read files as they occur in use. An
  // ASSERT that fails in here leaves only this function; the calling test goes on and fails later
  // for lack of the message.
  void Record(int port, int hour, double seconds, const std::string& caller = "",
              const std::string& machine = "") {
    norvakctl::MessageRecorder::Options options;
    // A machine name becomes part of the file name, as in "..._porta4_recepcao-2.wav"; with the
    // default empty one the name ends after the port, which is the form Name() builds.
    options.instance = machine;
    norvakctl::MessageRecorder r(options);
    std::string error;
    ASSERT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, port, caller,
                        mediatest::December2026(18, hour, 0), &error))
        << error;
    norvakctl::SpeechLikeGenerator speech(-18, 7, 400);
    // The length in samples is seconds times the sample rate, so 2.0 takes twice the rate; the
    // list then has to show 2.0 seconds for that message.
    ASSERT_TRUE(r.Write(speech.Take(size_t(seconds * norvakctl::kSampleRateHz))));
    ASSERT_TRUE(r.Finish(&error)) << error;
  }

  // The archive name of a message recorded without a machine name: Name(3, 9) is
  // "2026-12-18_09-00-00_porta3.wav". It has to match the recorder's naming, since the tests use
  // it to find the files.
  static std::string Name(int port, int hour) {
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-18_%02d-00-00_porta%d.wav", hour, port);
    return text;
  }

  // Builds the Request that the server would build and returns the answer with its body in memory,
  // whether it came as text or as a file. Header names in the map must be in lower case, as the
  // defaults below are looked up that way.
  Response Do(const std::string& method, const std::string& path, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, std::map<std::string, std::string> query = {},
              const std::string& from = "127.0.0.1") {
    Request r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    r.headers = std::move(headers);
    // Filled in only when the test gave no host at all; a host given as an empty string stays
    // empty, which EveryAnswerCarriesTheStrictHeaders relies on. The same holds for the content
    // type below.
    if (!r.headers.count("host")) r.headers["host"] = "127.0.0.1:8765";
    if (method == "POST" && !r.headers.count("content-type"))
      r.headers["content-type"] = "application/x-www-form-urlencoded";
    // Does what the server does with a long body: keep the first kMaxBodyBytes and set the flag.
    // The app therefore sees a cut form and has to answer from the flag, not from the form.
    r.body = body.substr(0, WebApp::kMaxBodyBytes);
    r.bodyTooLarge = body.size() > WebApp::kMaxBodyBytes;
    r.clientAddress = from;
    Response res = app_->Handle(r);
    // A file answer comes as an open descriptor with an offset and a length, and whoever receives
    // the Response has to close it. Reading it here lets tests compare res.body in both cases.
    if (res.fd >= 0) {
      // The bytes that would be sent.
      std::string bytes(res.length, '\0');
      // The count must be exact: fewer bytes would mean that the answer promises more than the
      // file holds from that offset.
      EXPECT_EQ(::pread(res.fd, bytes.data(), bytes.size(), off_t(res.offset)), ssize_t(bytes.size()));
      ::close(res.fd);
      // Marks the descriptor as gone, so that no test uses or closes a number that may by then
      // belong to another file.
      res.fd = -1;
      res.body = bytes;
    }
    return res;
  }

  // Logs in; returns the cookie header and the token.
  struct Login {
    std::string cookie, token;
  };
  // Also serves as a check by itself: it records a failure unless the login gives 200, so some
  // tests call it and drop the result.
  Login LogIn(const std::string& from = "127.0.0.1") {
    Response r = Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana", {}, {}, from);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string set = r.Header("Set-Cookie");
    Login l;
    // Keeps "sessao=..." up to the first semicolon; the attributes after it are for the browser
    // and are not sent back in a Cookie header.
    l.cookie = set.substr(0, set.find(';'));
    const size_t t = r.body.find("\"token\":\"");
    // The searched text, with its quotes and colon, is 9 characters long, and the token after it
    // is 64 hex digits.
    if (t != std::string::npos) l.token = r.body.substr(t + 9, 64);
    return l;
  }

  fs::path dir_;
  std::string archive_, passwords_;
  // Stands still unless a test adds to it, so the exact limits, such as 14 against 15 minutes, can
  // be tested.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  // Declared after now_, so it is destroyed first and its clock function does not outlast the
  // value it reads.
  std::unique_ptr<WebApp> app_;
};

TEST_F(WebAppTest, PasswordFileIsTheUsersOwn) {
  struct stat st{};
  ASSERT_EQ(::stat(passwords_.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(passwords_).parent_path().c_str(), &st), 0);
  // SetUp did not make this folder: WritePassword creates the missing ones, and the one that holds
  // the file must be closed to other users too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = mediatest::FileBytes(passwords_);
  // "$y$" is the prefix of a yescrypt hash in the crypt(3) format, so the user name is followed by
  // a hash and not by the password.
  EXPECT_NE(text.find("ana:$y$"), std::string::npos) << text;
  EXPECT_EQ(text.find("segredo"), std::string::npos);
  // A second user keeps the first; a new password replaces the old.
  std::string error;
  ASSERT_TRUE(WritePassword(passwords_, "bia", HashPassword("outra-senha", nullptr), &error)) << error;
  std::map<std::string, std::string> users;
  ASSERT_TRUE(ReadPasswordFile(passwords_, &users, &error)) << error;
  EXPECT_EQ(users.size(), 2u);
  EXPECT_TRUE(CheckPassword("segredo-da-ana", users["ana"]));
  // One letter short of the right password, which a comparison of only the beginning would accept.
  EXPECT_FALSE(CheckPassword("segredo-da-an", users["ana"]));
  EXPECT_TRUE(CheckPassword("outra-senha", users["bia"]));
  EXPECT_NE(users["ana"], HashPassword("segredo-da-ana", nullptr));  // salted

  // Readable by others: refused, and the page cannot log anyone in.
  ::chmod(passwords_.c_str(), 0644);
  EXPECT_FALSE(ReadPasswordFile(passwords_, &users, &error));
  EXPECT_NE(error.find("mode 0600"), std::string::npos) << error;
  // The app was made while the mode was still right, so this shows that the file is read again at
  // login. The answer is 503, not 401: the password given is right, but the server cannot check
  // it.
  EXPECT_EQ(Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana").status, 503);
  std::ostringstream out, err;
  // The command has to refuse before it listens. Port 0 keeps the test from clashing with a real
  // server if it ever got that far.
  EXPECT_EQ(RunWebCommand({"--archive", archive_, "serve", "--passwd-file", passwords_, "--listen", "127.0.0.1:0"},
                          out, err),
            kExitNoServer);
  EXPECT_NE(err.str().find("mode 0600"), std::string::npos) << err.str();
  ::chmod(passwords_.c_str(), 0600);
  // The mode was put back first, or the refusal for the mode would hide this one. The bad line is
  // the fourth, after the two users and one other line that the file already has.
  std::ofstream(passwords_, std::ios::app) << "no colon here\n";
  EXPECT_FALSE(ReadPasswordFile(passwords_, &users, &error));
  EXPECT_NE(error.find("line 4"), std::string::npos) << error;
}

// Runs the built program through a shell, because the password comes from its standard input. All
// rows use one file, and only the last is accepted, so what is read at the end comes from that
// row.
TEST_F(WebAppTest, PasswdReadsThePasswordFromStandardInput) {
  const std::string file = (dir_ / "pw").string();
  const std::string bin = NORVAK_MESSAGES_BIN;
  const struct {
    const char* user;
    const char* input;
    int rc;
  } cases[] = {
      {"ze", "curta\n", kExitNoServer},          // too short
      {"ze", "", kExitNoServer},                 // none
      {"ze:x", "comprida-bastante\n", kExitUsage},
      {"ze", "comprida-bastante\n", kExitOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.input);
    // The line break in the input is a real one inside the shell's single quotes, and printf '%s'
    // passes it on unchanged. An input with a single quote in it would break the command.
    const std::string command = "printf '%s' '" + std::string(c.input) + "' | '" + bin + "' passwd '" + c.user +
                                "' --passwd-file '" + file + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code. The status of a pipeline is that of its
    // last command, here the program under test; -1 stands for a shell that did not exit normally
    // and matches no row.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.rc);
  }
  std::map<std::string, std::string> users;
  std::string error;
  ASSERT_TRUE(ReadPasswordFile(file, &users, &error)) << error;
  EXPECT_TRUE(CheckPassword("comprida-bastante", users["ze"]));
}

TEST_F(WebAppTest, LoginAndSessions) {
  // Everything but the page's own files needs a session.
  EXPECT_EQ(Do("GET", "/").status, 200);
  EXPECT_EQ(Do("GET", "/app.js").status, 200);
  EXPECT_EQ(Do("GET", "/api/mensagens").status, 401);
  EXPECT_EQ(Do("GET", "/api/sessao").status, 401);
  EXPECT_EQ(Do("GET", "/audio/" + Name(3, 9)).status, 401);
  // A cookie of the right name whose value belongs to no session counts the same as no cookie.
  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", "sessao=0123"}}).status, 401);

  // An unknown user gets the same 401 as a wrong password, so the status does not tell which names
  // exist. A missing field is a malformed request, 400, while an empty password is just a wrong
  // one.
  const struct {
    const char* body;
    int status;
  } wrong[] = {
      {"usuario=ana&senha=errada", 401}, {"usuario=ninguem&senha=segredo-da-ana", 401},
      {"usuario=ana&senha=", 401},       {"usuario=ana", 400}, {"senha=segredo-da-ana", 400},
  };
  for (const auto& w : wrong) {
    Response r = Do("POST", "/api/entrar", w.body, {}, {}, "10.0.0." + std::to_string(w.status));
    EXPECT_EQ(r.status, w.status) << w.body;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << w.body;
  }
  Response r = Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana");
  ASSERT_EQ(r.status, 200);
  const std::string set = r.Header("Set-Cookie");
  // rfind with position 0 looks only at the start of the string, so this tests a prefix.
  EXPECT_EQ(set.rfind("sessao=", 0), 0u) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_NE(set.find("; Max-Age="), std::string::npos) << set;
  // A Secure cookie is meant for HTTPS; over plain HTTP a browser may refuse to keep or return it,
  // and the login would not last.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain HTTP on loopback
  EXPECT_EQ(r.body.find("segredo"), std::string::npos);
  const std::string cookie = set.substr(0, set.find(';'));
  // 7 characters for "sessao=" and 64 for the hex digits of the session's value.
  EXPECT_EQ(cookie.size(), 7u + 64u);

  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", cookie}}).status, 200);
  // The session's cookie is found behind another one, as a browser sends all cookies of the host
  // in a single header.
  Response info = Do("GET", "/api/sessao", "", {{"cookie", "outro=1; " + cookie}});
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"usuario\":\"ana\""), std::string::npos) << info.body;

  // Used every 20 minutes it lasts 12 hours; unused it ends after 30.
  for (int i = 0; i < 35; ++i) {
    // 35 steps of 20 minutes end 11 h 40 min after the login. No gap reaches the 30 minutes
    // without use, so each request must still pass.
    now_ += std::chrono::minutes(20);
    ASSERT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", cookie}}).status, 200) << i;
  }
  // The 36th step makes 720 minutes. The session was used 20 minutes ago, so it is its total age
  // that ends it now: use does not extend it beyond that.
  now_ += std::chrono::minutes(20);
  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", cookie}}).status, 401);  // 12 h 20 min
  // A new session, because the age of the first would hide what is tested next: 31 minutes without
  // a request.
  Login again = LogIn();
  now_ += std::chrono::minutes(31);
  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", again.cookie}}).status, 401);

  // Logging out ends the session, and only with its token.
  Login l = LogIn();
  // The token has the right length but the wrong value. The refusal must leave the session alive,
  // since the next request logs out with the same cookie.
  EXPECT_EQ(Do("POST", "/api/sair", "token=" + std::string(64, '0'), {{"cookie", l.cookie}}).status, 403);
  Response out = Do("POST", "/api/sair", "token=" + l.token, {{"cookie", l.cookie}});
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 makes the browser drop its cookie. The request after it sends the old cookie by
  // hand, to show that the server has ended the session as well.
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}}).status, 401);

  // Under TLS the cookie is Secure, and the page asks browsers to keep to HTTPS.
  MakeApp(true);
  // The app made with tls has no session yet, so it takes a new login to see the cookie it sets.
  Response secure = Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana");
  EXPECT_NE(secure.Header("Set-Cookie").find("; Secure"), std::string::npos);
  EXPECT_NE(secure.Header("Strict-Transport-Security"), "");
}

TEST_F(WebAppTest, FailedLoginsAreLimitedPerAddress) {
  for (int i = 0; i < LoginLimit::kFailures; ++i)
    EXPECT_EQ(Do("POST", "/api/entrar", "usuario=ana&senha=tentativa" + std::to_string(i), {}, {}, "10.1.1.1").status,
              401);
  // Blocked: even the right password is not checked.
  Response blocked = Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana", {}, {}, "10.1.1.1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.Header("Set-Cookie"), "");
  // The clock has not moved since the first failure, so the whole block of 15 minutes, 900
  // seconds, is still ahead.
  EXPECT_EQ(blocked.Header("Retry-After"), "900");
  // Another address is not blocked.
  LogIn("10.2.2.2");
  // 15 minutes after the first failure the address may try again.
  now_ += std::chrono::minutes(14);
  // One minute before the end the right password is still refused; at 15 minutes exactly, in the
  // next step, it is accepted.
  EXPECT_EQ(Do("POST", "/api/entrar", "usuario=ana&senha=segredo-da-ana", {}, {}, "10.1.1.1").status, 429);
  now_ += std::chrono::minutes(1);
  LogIn("10.1.1.1");
  // A success clears the address's failures.
  for (int i = 0; i < LoginLimit::kFailures - 1; ++i)
    EXPECT_EQ(Do("POST", "/api/entrar", "usuario=ana&senha=x", {}, {}, "10.1.1.1").status, 401);
  // One failure short of the limit, so the password is still checked and the login goes through.
  LogIn("10.1.1.1");
  EXPECT_EQ(Do("POST", "/api/entrar", "usuario=ana&senha=x", {}, {}, "10.1.1.1").status, 401);
}

TEST_F(WebAppTest, ListsTheArchiveAsItIsNow) {
  Login l = LogIn();
  Response r = Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The beginning of the answer to the letter, as far as the second message's name: it fixes the
  // order of the messages and of their fields, the single decimal of the seconds, and null, not an
  // empty string, for an unknown machine or caller.
  const std::string first =
      "{\"mensagens\":[{\"nome\":\"" + Name(2, 11) +
      "\",\"data\":\"2026-12-18 11:00:00\",\"porta\":2,\"segundos\":1.0,\"conteudo\":\"fala\",\"nova\":true,"
      "\"maquina\":null,\"chamador\":null},{\"nome\":\"" + Name(1, 10) + "\"";
  EXPECT_EQ(r.body.substr(0, first.size()), first) << r.body;
  EXPECT_EQ(r.body.find("notas.txt"), std::string::npos);
  EXPECT_NE(r.body.find("\"segundos\":2.0"), std::string::npos);
  // A message that arrives shows at the next request; one heard elsewhere
  // (norvak-messages export) too.
  // Its machine and caller as text of the page's data, markup and quotes
  // escaped.
  Record(4, 12, 1.0, "Ana \"<b>\" Souza <1133334444>", "recepcao-2");
  // Written straight into the archive, past the app, so that the next list can show it only by
  // reading the marks again.
  ASSERT_TRUE(MarkHeard(archive_, Name(1, 10), nullptr));
  r = Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}});
  // The new message comes first because it is the latest. Its name is written out, as Name() has
  // no machine part.
  EXPECT_EQ(r.body.find("{\"mensagens\":[{\"nome\":\"2026-12-18_12-00-00_porta4_recepcao-2.wav\""), 0u) << r.body;
  EXPECT_NE(r.body.find("\"maquina\":\"recepcao-2\",\"chamador\":\"Ana \\\"\\u003cb\\u003e\\\" Souza \\u003c1133334444\\u003e\"}"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(Name(1, 10) + "\",\"data\":\"2026-12-18 10:00:00\",\"porta\":1,\"segundos\":2.0,"
                                      "\"conteudo\":\"fala\",\"nova\":false"),
            std::string::npos)
      << r.body;
  // An archive not made yet is an empty list.
  fs::remove_all(archive_);
  // The session still holds: it does not depend on the archive folder. A missing folder gives 200
  // and an empty list rather than an error.
  r = Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mensagens\":[]}");
}

TEST_F(WebAppTest, MessagesAreNamedOnlyByArchiveNames) {
  Login l = LogIn();
  // A copy of a real message, so that a 404 for the link to it comes from how it is reached and
  // not from its content.
  const fs::path outside = dir_ / "segredo.wav";
  fs::copy_file(archive_ + "/" + Name(3, 9), outside);
  fs::create_symlink(outside, fs::path(archive_) / "2026-12-18_12-00-00_porta5.wav");
  // A folder and, above, a link, both with names in the right form: checking the name alone is not
  // enough, the entry must also be a regular file of the archive.
  fs::create_directories(fs::path(archive_) / "2026-12-18_13-00-00_porta5.wav");
  // Requests carry a valid session, so a refusal here is about the path and not the login. A path
  // without a leading slash or with 300 letters is a bad request, 400; the others that name no
  // message get 404.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/audio/" + Name(3, 9), 200},
      {"/audio/notas.txt", 404},
      {"/audio/../segredo.wav", 404},
      {"/audio/..", 404},
      {"/audio/", 404},
      {"/audio/./" + Name(3, 9), 404},
      {"/audio/" + archive_ + "/" + Name(3, 9), 404},
      {"/audio/2026-12-18_12-00-00_porta5.wav", 404},  // a link out of the archive
      {"/audio/2026-12-18_13-00-00_porta5.wav", 404},  // a folder
      {"/audio/2026-12-18_14-00-00_porta5.wav", 404},  // no such message
      {"/audio/.ouvidas", 404},
      {"/../etc/passwd", 404},
      {"relative", 400},
      {"/" + std::string(300, 'a'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Do("GET", c.path, "", {{"cookie", l.cookie}}).status, c.status);
  }
  // The same names through the requests that change the archive, with a valid token, so that only
  // the name can be the reason for the 404.
  for (const char* name : {"../segredo.wav", "2026-12-18_12-00-00_porta5.wav", "notas.txt", ".ouvidas"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Do("POST", "/api/apagar", "token=" + l.token + "&nome=" + name, {{"cookie", l.cookie}}).status, 404);
    EXPECT_EQ(Do("POST", "/api/ouvida", "token=" + l.token + "&nome=" + name, {{"cookie", l.cookie}}).status, 404);
  }
  EXPECT_TRUE(fs::exists(outside));
  // The link itself has to survive as well: deleting by name would otherwise remove it and leave
  // its target.
  EXPECT_TRUE(fs::is_symlink(fs::path(archive_) / "2026-12-18_12-00-00_porta5.wav"));
  EXPECT_TRUE(fs::exists(archive_ + "/notas.txt"));
  // A refused "ouvida" must not even create the file of marks.
  EXPECT_FALSE(fs::exists(fs::path(archive_) / ".ouvidas"));
}

// Messages removed and written again while the page lists and plays them:
// every answer is a list, the file or a 404, never a crash.
TEST_F(WebAppTest, KeepsWorkingWhileTheArchiveChanges) {
  Login l = LogIn();
  const std::string path = archive_ + "/" + Name(2, 11);
  // Read before the thread starts, as the file is missing for moments afterwards.
  const std::string bytes = mediatest::FileBytes(path);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Each round removes the message, writes it under another name and renames it into place. The
    // rename is atomic, so a reader finds the whole file or none, and the gap after the removal is
    // what gives the 404s.
    for (int i = 0; i < 300 && !stop; ++i) {
      ::unlink(path.c_str());
      // The stream is a temporary that ends with this statement, so the bytes are flushed and the
      // file closed before the rename.
      std::ofstream(path + ".tmp", std::ios::binary) << bytes;
      ::rename((path + ".tmp").c_str(), path.c_str());
    }
  });
  int lists = 0, files = 0, gone = 0;
  for (int i = 0; i < 200; ++i) {
    Response list = Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}});
    EXPECT_EQ(list.status, 200);
    lists += list.status == 200;
    // The first 100 bytes, positions 0 to 99. How often the file is there depends on timing, so
    // the loop counts both outcomes and only their sum is fixed.
    Response audio = Do("GET", "/audio/" + Name(2, 11), "", {{"cookie", l.cookie}, {"range", "bytes=0-99"}});
    if (audio.status == 206) {
      ++files;
      EXPECT_EQ(audio.body, bytes.substr(0, 100));
    } else {
      EXPECT_EQ(audio.status, 404);
      ++gone;
    }
  }
  // The thread must be joined before the function returns: destroying a joinable std::thread ends
  // the program. For that reason the loop uses EXPECT, which goes on, and not ASSERT, which
  // returns.
  stop = true;
  changer.join();
  EXPECT_EQ(lists, 200);
  EXPECT_EQ(files + gone, 200);
}

TEST_F(WebAppTest, AudioWholeOrOneRange) {
  Login l = LogIn();
  const std::string path = "/audio/" + Name(1, 10);
  const std::string bytes = mediatest::FileBytes(archive_ + "/" + Name(1, 10));
  const std::string size = std::to_string(bytes.size());
  Response whole = Do("GET", path, "", {{"cookie", l.cookie}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Content-Disposition"), "inline; filename=\"" + Name(1, 10) + "\"");
  const struct {
    const char* range;
    int status;
    std::string contentRange;
    size_t first, length;
  } cases[] = {
      {"bytes=0-43", 206, "bytes 0-43/" + size, 0, 44},
      {"bytes=1000-", 206, "bytes 1000-" + std::to_string(bytes.size() - 1) + "/" + size, 1000, bytes.size() - 1000},
      {"bytes=-100", 206, "bytes " + std::to_string(bytes.size() - 100) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
       bytes.size() - 100, 100},
      {"bytes=0-99999999999999999999", 206, "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size, 0, bytes.size()},
      {"bytes=99999999999999999999-", 416, "bytes */" + size, 0, 0},
      {"bytes=18446744073709551615-18446744073709551615", 416, "bytes */" + size, 0, 0},
      {"bytes=0-1,4-5", 416, "bytes */" + size, 0, 0},
      {"bytes=5-1", 400, "", 0, 0},
      {"pages=1-2", 400, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = Do("GET", path, "", {{"cookie", l.cookie}, {"range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    if (c.status == 206) EXPECT_EQ(r.body, bytes.substr(c.first, c.length));
  }
  // Playing does not mark a message heard (the page says when it plays);
  // a download does, and only the download parameter is understood.
  EXPECT_FALSE(IsHeard(archive_, Name(1, 10)));
  // The query "baixar=1" turns the same address into a download: the disposition changes from
  // inline to attachment and the message becomes heard.
  Response download = Do("GET", path, "", {{"cookie", l.cookie}}, {{"baixar", "1"}});
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"" + Name(1, 10) + "\"");
  EXPECT_TRUE(IsHeard(archive_, Name(1, 10)));
  // Another value or another name is refused with 400 instead of being ignored, on the list as
  // well as on the audio.
  EXPECT_EQ(Do("GET", path, "", {{"cookie", l.cookie}}, {{"baixar", "2"}}).status, 400);
  EXPECT_EQ(Do("GET", path, "", {{"cookie", l.cookie}}, {{"x", "1"}}).status, 400);
  EXPECT_EQ(Do("GET", "/api/mensagens", "", {{"cookie", l.cookie}}, {{"x", "1"}}).status, 400);
  EXPECT_EQ(Do("HEAD", path, "", {{"cookie", l.cookie}}).status, 200);
}

TEST_F(WebAppTest, ChangesNeedTheSessionsTokenFromThisSite) {
  Login l = LogIn();
  // A second valid session of the same user, whose token must not work with the first one's
  // cookie.
  Login other = LogIn("10.9.9.9");
  const std::string victim = Name(3, 9);
  // A complete and valid form. The rows below take or change one thing each, so that the status
  // shows which check refused the request.
  const std::string form = "token=" + l.token + "&nome=" + victim;
  const struct {
    const char* what;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
  } forged[] = {
      {"no cookie", form, {}, 401},
      {"a made-up cookie", form, {{"cookie", "sessao=" + std::string(64, 'a')}}, 401},
      {"no token", "nome=" + victim, {{"cookie", l.cookie}}, 403},
      {"a wrong token", "token=" + std::string(64, '0') + "&nome=" + victim, {{"cookie", l.cookie}}, 403},
      {"another session's token", "token=" + other.token + "&nome=" + victim, {{"cookie", l.cookie}}, 403},
      {"a short token", "token=" + l.token.substr(0, 10) + "&nome=" + victim, {{"cookie", l.cookie}}, 403},
      {"the token twice", form + "&token=" + l.token, {{"cookie", l.cookie}}, 400},
      {"from another site", form, {{"cookie", l.cookie}, {"origin", "http://evil.example"}}, 403},
      {"from another port", form, {{"cookie", l.cookie}, {"origin", "http://127.0.0.1:9999"}}, 403},
      {"from an opaque origin", form, {{"cookie", l.cookie}, {"origin", "null"}}, 403},
      {"cross-site fetch", form, {{"cookie", l.cookie}, {"sec-fetch-site", "cross-site"}}, 403},
      {"same-site fetch", form, {{"cookie", l.cookie}, {"sec-fetch-site", "same-site"}}, 403},
      {"as JSON", form, {{"cookie", l.cookie}, {"content-type", "application/json"}}, 415},
      {"as text", form, {{"cookie", l.cookie}, {"content-type", "text/plain"}}, 415},
      {"too large", form + "&x=" + std::string(5000, 'x'), {{"cookie", l.cookie}}, 413},
      {"from a rebound name", form, {{"cookie", l.cookie}, {"host", "evil.example:8765"}}, 400},
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(Do("POST", "/api/apagar", f.body, f.headers).status, f.status);
    // The message still exists for this second request only because the first was refused; a
    // deletion that slipped through would show up here as well.
    EXPECT_EQ(Do("POST", "/api/ouvida", f.body, f.headers).status, f.status);
  }
  EXPECT_TRUE(fs::exists(archive_ + "/" + victim));
  EXPECT_FALSE(IsHeard(archive_, victim));
  EXPECT_EQ(Do("GET", "/api/apagar", "", {{"cookie", l.cookie}}).status, 405);
  // A 405 has to name the methods that would work.
  EXPECT_EQ(Do("GET", "/api/apagar", "", {{"cookie", l.cookie}}).Header("Allow"), "POST");
  EXPECT_EQ(Do("DELETE", "/audio/" + victim, "", {{"cookie", l.cookie}}).status, 405);
  EXPECT_EQ(Do("POST", "/", form, {{"cookie", l.cookie}}).status, 405);
  EXPECT_EQ(Do("PUT", "/api/apagar", form, {{"cookie", l.cookie}}).status, 405);
  EXPECT_EQ(Do("GET", "/api/outra", "", {{"cookie", l.cookie}}).status, 404);

  // The page's own request: marked, then deleted with its mark; again: 404.
  const std::map<std::string, std::string> page = {
      {"cookie", l.cookie}, {"origin", "http://127.0.0.1:8765"}, {"sec-fetch-site", "same-origin"}};
  // Marked first, so that the deletion has a mark to remove. Were the mark to stay, the archive
  // would keep an entry for a file that is gone.
  EXPECT_EQ(Do("POST", "/api/ouvida", form, page).status, 204);
  EXPECT_TRUE(IsHeard(archive_, victim));
  EXPECT_EQ(Do("POST", "/api/apagar", form, page).status, 204);
  EXPECT_FALSE(fs::exists(archive_ + "/" + victim));
  EXPECT_FALSE(IsHeard(archive_, victim));
  EXPECT_EQ(Do("POST", "/api/apagar", form, page).status, 404);
  EXPECT_EQ(Do("GET", "/audio/" + victim, "", page).status, 404);
  EXPECT_TRUE(fs::exists(archive_ + "/" + Name(1, 10)));
  EXPECT_TRUE(fs::exists(archive_ + "/" + Name(2, 11)));
}

TEST_F(WebAppTest, EveryAnswerCarriesTheStrictHeaders) {
  // Asked without a session, so the list answers 401: refusals need these headers as much as the
  // pages do.
  for (const char* path : {"/", "/app.js", "/estilo.css", "/api/mensagens", "/nada"}) {
    SCOPED_TRACE(path);
    Response r = Do("GET", path);
    EXPECT_EQ(r.Header("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  }
  const Response page = Do("GET", "/");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<meta name=\"viewport\""), std::string::npos);
  // Looks for the bare letters "http" anywhere in the page, so even a link or a remark containing
  // them fails the test.
  EXPECT_EQ(page.body.find("http"), std::string::npos);  // nothing fetched from elsewhere
  const Response script = Do("GET", "/app.js");
  // Callers and machine names come from outside; a script without innerHTML cannot turn them into
  // markup by that way.
  EXPECT_EQ(script.body.find("innerHTML"), std::string::npos);
  // A page elsewhere may point its own name at this machine's address; the Host header then still
  // carries that name, and the request is refused even for the public start page.
  EXPECT_EQ(Do("GET", "/", "", {{"host", "attacker.example"}}).status, 400);
  EXPECT_EQ(Do("GET", "/", "", {{"host", ""}}).status, 400);
}

// A raw HTTP/1.1 exchange on a new connection to the server; the answer.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // 30 seconds without data end the reading below, so a server that neither answers nor closes
  // fails the test instead of hanging it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (size_t sent = 0; sent < request.size();) {
    // The server may close while a large request is still being sent. Without MSG_NOSIGNAL that
    // would raise SIGPIPE and end the whole test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Not an error here: the server may have answered and closed early, and that answer can still
    // be read below.
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  // Reads until the server closes, as nothing here interprets Content-Length. For the same reason
  // most requests ask for "Connection: close".
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
  ::close(fd);
  return answer;
}

TEST_F(WebAppTest, ThroughTheServerOnLoopback) {
  ServerOptions o;
  // The system picks a free port, so tests can run side by side; Port() tells which one.
  o.port = 0;
  std::string error;
  // The server works with a bare pointer to app_. As a local variable it is destroyed, and its
  // threads with it, before TearDown and the fixture's members.
  auto server = WebServer::Start(app_.get(), o, &error);
  ASSERT_TRUE(server) << error;
  const int port = server->Port();
  ASSERT_GT(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = "usuario=ana&senha=segredo-da-ana";
  std::string login = Exchange(port, "POST /api/entrar HTTP/1.1\r\n" + host +
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
  const size_t c = login.find("sessao=");
  ASSERT_NE(c, std::string::npos);
  // Cut out of the raw answer by length: 7 characters of "sessao=" and 64 hex digits.
  const std::string cookie = "Cookie: " + login.substr(c, 7 + 64) + "\r\n";

  const std::string bytes = mediatest::FileBytes(archive_ + "/" + Name(2, 11));
  std::string ranged = Exchange(port, "GET /audio/" + Name(2, 11) + " HTTP/1.1\r\n" + host + cookie +
                                          "Range: bytes=100-199\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ranged.rfind("HTTP/1.1 206", 0), 0u) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("Content-Length: 100\r\n"), std::string::npos);
  // The body begins 4 characters after the start of the blank line's "\r\n\r\n"; comparing to the
  // end of the answer also shows that nothing follows the 100 bytes.
  EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n") + 4), bytes.substr(100, 100));
  // Escapes in the path are decoded before the name is looked up.
  std::string escaped = Exchange(port, "GET /audio/%2e%2e%2fsegredo.wav HTTP/1.1\r\n" + host + cookie +
                                           "Connection: close\r\n\r\n");
  EXPECT_EQ(escaped.rfind("HTTP/1.1 404", 0), 0u) << escaped.substr(0, 200);

  // The status is compared as a prefix. "HTTP/1.1 4" accepts any 4xx, since libmicrohttpd itself
  // chooses between 431 and 414, and an empty one means that not a single byte may come back. In
  // the chunked request "2000" is the chunk's size in hex, 8192 bytes.
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } hostile[] = {
      {"headers of 64 KiB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(65536, 'a') + "\r\n\r\n", "HTTP/1.1 4"},
      {"a path of 64 KiB", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 4"},
      // Answered before the body is read (only its start is sent here, so
      // that no reset from the closed connection loses the answer).
      {"a body announced as 1 MiB", "POST /api/entrar HTTP/1.1\r\n" + host +
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n"
                              "Connection: close\r\n\r\n" + std::string(100, 'a'),
       "HTTP/1.1 413"},
      {"a body of 8 KiB in chunks", "POST /api/entrar HTTP/1.1\r\n" + host +
                              "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n2000\r\n" + std::string(8192, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"17 query arguments", "GET /audio/x?" + [] {
         std::string q;
         // Arguments a0 to a16, one more than the 16 that the server keeps.
         for (int i = 0; i < 17; ++i) q += "a" + std::to_string(i) + "=1&";
         return q;
       }() + " HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n", "HTTP/1.1 400"},
      {"not HTTP", "HELLO\r\n\r\n", ""},  // closed without an answer
      {"no Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.what);
    const std::string answer = Exchange(port, h.request);
    if (*h.status)
      EXPECT_EQ(answer.rfind(h.status, 0), 0u) << answer.substr(0, 200);
    else
      EXPECT_EQ(answer, "");
  }
  // Still serving, nothing lost.
  std::string list = Exchange(port, "GET /api/mensagens HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n");
  // The session from before the bad requests still works, so none of them took the server down or
  // cost it its state.
  EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list.substr(0, 200);
  EXPECT_NE(list.find(Name(3, 9)), std::string::npos);
}

// HTTPS with a certificate the user names: a self-signed one made by
// openssl, the page fetched with curl (both in scripts/test-packages.txt).
TEST_F(WebAppTest, ServesHttpsWithTheUsersCertificate) {
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "openssl or curl is not installed (scripts/test-packages.txt names them)";
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  // Self-signed, so the certificate is its own authority: curl can be told to trust this very
  // file. The name localhost in it matters for the request below.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                         "' -days 2 -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  ServerOptions o;
  o.port = 0;
  // The options take the PEM text itself, not the name of the file.
  o.certPem = mediatest::FileBytes(cert);
  o.keyPem = mediatest::FileBytes(key);
  // Two separate settings: the certificate and key make the server speak TLS, while this flag
  // makes the app mark its cookie Secure and send Strict-Transport-Security. The app has to be
  // replaced before the server gets its pointer.
  MakeApp(true);
  std::string error;
  auto server = WebServer::Start(app_.get(), o, &error);
  ASSERT_TRUE(server) << error;
  const std::string url = "https://127.0.0.1:" + std::to_string(server->Port());
  const std::string headers = (dir_ / "headers.txt").string();
  // Returns the HTTP status as text. Without an HTTP answer curl writes "000", so a failed
  // handshake compares as different from "200". Each call writes the answer's headers to the same
  // file, so they have to be read before the next call.
  auto curl = [&](const std::string& args) {
    const std::string command = "curl --noproxy '*' -s -o /dev/null -D '" + headers + "' -w '%{http_code}' " + args;
    FILE* p = ::popen(command.c_str(), "r");
    char code[16] = {0};
    if (p) {
      if (!std::fgets(code, sizeof code, p)) code[0] = 0;
      ::pclose(p);
    }
    return std::string(code);
  };
  // Only with the certificate trusted; then the login's cookie is Secure.
  EXPECT_NE(curl("'" + url + "/'"), "200");
  EXPECT_EQ(curl("--cacert '" + cert + "' --resolve localhost:" + std::to_string(server->Port()) +
                 ":127.0.0.1 -d usuario=ana -d senha=segredo-da-ana 'https://localhost:" +
                 std::to_string(server->Port()) + "/api/entrar'"),
            "200");
  const std::string answer = mediatest::FileBytes(headers);
  // 43200 seconds are the 12 hours that a session lasts at most.
  EXPECT_NE(answer.find("HttpOnly; SameSite=Strict; Max-Age=43200; Secure"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Strict-Transport-Security"), std::string::npos) << answer;
  // Plain HTTP on the HTTPS port gets no page.
  EXPECT_NE(curl("'http://127.0.0.1:" + std::to_string(server->Port()) + "/'"), "200");
}

TEST_F(WebAppTest, ServeRefusesWhatIsNotSafe) {
  const struct {
    std::vector<std::string> args;
    int rc;
    const char* error;
  } cases[] = {
      {{"serve", "--listen", "0.0.0.0:8765"}, kExitUsage, "needs HTTPS"},
      {{"serve", "--listen", "192.0.2.1"}, kExitUsage, "needs HTTPS"},
      {{"serve", "--cert", "c.pem"}, kExitUsage, "--cert and --key go together"},
      {{"serve", "--listen", "localhost"}, kExitUsage, "not a numeric"},
      {{"serve", "--listen", "127.0.0.1:70000"}, kExitUsage, "not a port"},
      {{"serve", "1"}, kExitUsage, "serve takes no message"},
      {{"passwd"}, kExitUsage, "passwd takes a user name"},
      {{"serve", "--loud"}, kExitUsage, "unknown option --loud"},
      {{"serve", "--listen", "127.0.0.1:0", "--passwd-file", "/nonexistent/pw"}, kExitNoServer,
       "set a password first with 'norvak-messages passwd USER'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--archive", archive_});
    EXPECT_TRUE(IsWebCommand(args));
    std::ostringstream out, err;
    // Each row has to fail before the server runs; one that was accepted would keep serving and
    // the call would not return.
    EXPECT_EQ(RunWebCommand(args, out, err), c.rc);
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
  std::ostringstream help, none;
  EXPECT_EQ(RunWebCommand({"serve", "--help"}, help, none), kExitOk);
  EXPECT_EQ(help.str(), UsageText());
  // Here "serve" is the value of --archive and the command is "list". The last check is the
  // reverse: the value of --listen is passed over and "serve" found behind it.
  EXPECT_FALSE(IsWebCommand({"--archive", "serve", "list"}));
  EXPECT_FALSE(IsWebCommand({"list"}));
  EXPECT_TRUE(IsWebCommand({"--listen", "127.0.0.1", "serve"}));
}

}  // namespace
}  // namespace norvakmessages::web
