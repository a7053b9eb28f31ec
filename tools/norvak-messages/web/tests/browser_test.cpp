// The messages' web page in a real browser: Debian's headless Chromium,
// driven over its DevTools protocol on a pipe (--remote-debugging-pipe:
// JSON messages ended by a NUL byte on file descriptors 3 and 4), against
// `norvak-messages serve` on an ephemeral loopback port, with an archive,
// a password file, a home and a browser profile of the test's own.
// Logging in (a wrong password first), the list, playing a message to its
// end (which marks it heard, as norvak-messages sees it too), seeking,
// deleting one, and a message that arrives while the page is open.
//
// Skipped when chromium is not installed (scripts/test-packages.txt has
// it). With NORVAK_WEB_SCREENSHOT=FILE.png the page at a phone's size
// (390 x 844) is saved there once a message has been played.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <cstdlib>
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

namespace norvakmessages::web {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Generous: the machine may be loaded. Nothing is asserted about speed.
constexpr auto kPatience = std::chrono::seconds(90);

std::string FindOnPath(const std::string& name) {
  if (const char* set = std::getenv("CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return {};
}

// A child process with its stdout on a pipe (server) or a file (browser).
struct Child {
  pid_t pid = -1;
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The DevTools protocol over the browser's pipe.
class DevTools {
 public:
  DevTools(int toBrowser, int fromBrowser) : out_(toBrowser), in_(fromBrowser) {}
  ~DevTools() {
    ::close(out_);
    ::close(in_);
  }

  // Sends a command; its result, or an object with "error".
  QJsonObject Call(const std::string& method, const QJsonObject& params = {}, const std::string& session = "") {
    QJsonObject message{{"id", ++id_}, {"method", QString::fromStdString(method)}, {"params", params}};
    if (!session.empty()) message["sessionId"] = QString::fromStdString(session);
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    bytes.append('\0');
    for (qsizetype sent = 0; sent < bytes.size();) {
      ssize_t n = ::write(out_, bytes.constData() + sent, size_t(bytes.size() - sent));
      if (n <= 0) return QJsonObject{{"error", "the browser's pipe is closed"}};
      sent += n;
    }
    const auto deadline = SteadyClock::now() + kPatience;
    while (SteadyClock::now() < deadline) {
      size_t end;
      while ((end = buffer_.find('\0')) != std::string::npos) {
        QJsonObject reply = QJsonDocument::fromJson(QByteArray(buffer_.data(), qsizetype(end))).object();
        buffer_.erase(0, end + 1);
        if (reply.value("id").toInt() != id_) continue;  // an event, or an older answer
        if (reply.contains("error")) return QJsonObject{{"error", reply.value("error")}};
        return reply.value("result").toObject();
      }
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return QJsonObject{{"error", "the browser ended"}};
      buffer_.append(chunk, size_t(n));
    }
    return QJsonObject{{"error", "no answer from the browser"}};
  }

 private:
  int out_, in_;
  int id_ = 0;
  std::string buffer_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindOnPath("chromium");
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium, in scripts/test-packages.txt)";
    dir_ = fs::temp_directory_path() / ("norvak_browser_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    archive_ = (dir_ / "arquivo").string();
    Record(3, 9, 1.5);
    Record(1, 10, 1.5);
    Record(2, 11, 1.5);
    passwords_ = (dir_ / "home" / ".config" / "pelmora" / "norvak-messages.passwd").string();
    std::string error;
    ASSERT_TRUE(WritePassword(passwords_, "ana", HashPassword("segredo-da-ana", &error), &error)) << error;
    StartServer();
    StartBrowser();
  }

  void TearDown() override {
    tools_.reset();
    browser_.Stop();
    server_.Stop();
    if (HasFailure()) {
      std::cerr << "--- the server's output:\n" << mediatest::FileBytes((dir_ / "server.log").string());
      std::cerr << "--- the browser's output (end):\n";
      std::string log = mediatest::FileBytes((dir_ / "chromium.log").string());
      std::cerr << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Record(int port, int hour, double seconds) {
    norvakctl::MessageRecorder r;
    std::string error;
    ASSERT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, port, mediatest::December2026(18, hour, 0),
                        &error))
        << error;
    norvakctl::SpeechLikeGenerator speech(-18, 7, 400 + hour);
    ASSERT_TRUE(r.Write(speech.Take(size_t(seconds * norvakctl::kSampleRateHz))));
    ASSERT_TRUE(r.Finish(&error)) << error;
  }

  static std::string Name(int port, int hour) {
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-18_%02d-00-00_porta%d.wav", hour, port);
    return text;
  }

  void StartServer() {
    const std::string log = (dir_ / "server.log").string();
    server_.pid = ::fork();
    if (server_.pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string home = (dir_ / "home").string();
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
      ::execl(NORVAK_MESSAGES_BIN, "norvak-messages", "--archive", archive_.c_str(), "serve", "--listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // "Serving the messages of ... on http://127.0.0.1:PORT/ ..."
    const auto deadline = SteadyClock::now() + kPatience;
    while (SteadyClock::now() < deadline && port_ == 0) {
      const std::string text = mediatest::FileBytes(log);
      const size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('/', at + 17) != std::string::npos)
        port_ = std::atoi(text.c_str() + at + 17);
      else if (::waitpid(server_.pid, nullptr, WNOHANG) == server_.pid) {
        server_.pid = -1;
        FAIL() << "the server ended: " << text;
      } else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(port_, 0) << mediatest::FileBytes(log);
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
  }

  void StartBrowser() {
    int toBrowser[2], fromBrowser[2];
    ASSERT_EQ(::pipe2(toBrowser, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromBrowser, O_CLOEXEC), 0);
    const std::string profile = (dir_ / "chromium-profile").string();
    const std::string log = (dir_ / "chromium.log").string();
    std::vector<std::string> args = {chromium_, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                                     "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                     "--disable-quic", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-proxy-server",
                                     "--disable-extensions", "--mute-audio",
                                     "--autoplay-policy=no-user-gesture-required", "--window-size=390,844"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox does not start as root
    args.push_back("about:blank");
    browser_.pid = ::fork();
    if (browser_.pid == 0) {
      // fd 3: the commands in, fd 4: the answers out. Moved above both
      // first, as a pipe's end may already be 3 or 4.
      const int in = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
      const int out = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string home = (dir_ / "home").string();
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(chromium_.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    tools_ = std::make_unique<DevTools>(toBrowser[1], fromBrowser[0]);
    QJsonObject target = tools_->Call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_FALSE(target.contains("error")) << QJsonDocument(target).toJson().toStdString();
    QJsonObject attached = tools_->Call("Target.attachToTarget", {{"targetId", target.value("targetId")}, {"flatten", true}});
    session_ = attached.value("sessionId").toString().toStdString();
    ASSERT_FALSE(session_.empty()) << QJsonDocument(attached).toJson().toStdString();
  }

  // Evaluates an expression in the page (promises awaited); its value.
  QJsonValue Eval(const std::string& expression) {
    QJsonObject r = tools_->Call("Runtime.evaluate",
                                 {{"expression", QString::fromStdString(expression)}, {"awaitPromise", true},
                                  {"returnByValue", true}},
                                 session_);
    if (r.contains("exceptionDetails"))
      ADD_FAILURE() << expression << ": " << QJsonDocument(r.value("exceptionDetails").toObject()).toJson().toStdString();
    if (r.contains("error")) ADD_FAILURE() << expression << ": " << QJsonDocument(r).toJson().toStdString();
    return r.value("result").toObject().value("value");
  }

  // Waits until the expression is true in the page; while the page is
  // still loading (its elements not there yet) it counts as false.
  bool WaitFor(const std::string& expression) {
    const auto deadline = SteadyClock::now() + kPatience;
    while (SteadyClock::now() < deadline) {
      if (Eval("(() => { try { return Boolean(" + expression + "); } catch (e) { return false; } })()").toBool())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string Text(const std::string& selector) {
    return Eval("(document.querySelector(" + JsonString(selector) + ") || {}).textContent").toString().toStdString();
  }

  std::string Row(const std::string& name) { return "li[data-nome=\"" + name + "\"]"; }

  void LogIn(const std::string& password) {
    Eval("document.getElementById('usuario').value = 'ana';"
         "document.getElementById('senha').value = " + JsonString(password) + ";"
         "document.querySelector('#entrar button[type=submit]').click(); true");
  }

  std::string chromium_;
  fs::path dir_;
  std::string archive_, passwords_, url_, session_;
  int port_ = 0;
  Child server_, browser_;
  std::unique_ptr<DevTools> tools_;
};

TEST_F(BrowserTest, LogInListPlayMarkDelete) {
  QJsonObject nav = tools_->Call("Page.navigate", {{"url", QString::fromStdString(url_)}}, session_);
  ASSERT_FALSE(nav.contains("error")) << QJsonDocument(nav).toJson().toStdString();
  ASSERT_TRUE(WaitFor("!document.getElementById('entrar').hidden"));
  EXPECT_EQ(Eval("document.title").toString().toStdString(), "Mensagens");
  EXPECT_TRUE(Eval("document.getElementById('lista').hidden").toBool());

  // A wrong password: said, and no list.
  LogIn("errada-errada");
  ASSERT_TRUE(WaitFor("document.getElementById('erro-entrar').textContent !== ''"));
  EXPECT_EQ(Text("#erro-entrar"), "Usuário ou senha errados.");
  EXPECT_TRUE(Eval("document.getElementById('lista').hidden").toBool());
  // The session cookie is out of the page's reach (HttpOnly).
  LogIn("segredo-da-ana");
  ASSERT_TRUE(WaitFor("document.querySelectorAll('#mensagens li').length === 3"));
  EXPECT_EQ(Eval("document.cookie").toString().toStdString(), "");
  // Only the list is shown now: the login form is out of sight.
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('entrar')).display").toString().toStdString(), "none");
  EXPECT_NE(Eval("getComputedStyle(document.getElementById('lista')).display").toString().toStdString(), "none");

  // Newest first, with their data as text.
  EXPECT_EQ(Eval("[...document.querySelectorAll('#mensagens li')].map(li => li.dataset.nome).join(' ')")
                .toString()
                .toStdString(),
            Name(2, 11) + " " + Name(1, 10) + " " + Name(3, 9));
  const std::string first = Row(Name(2, 11));
  EXPECT_EQ(Text(first + " .data"), "2026-12-18 11:00:00");
  EXPECT_EQ(Text(first + " .porta"), "2");
  EXPECT_EQ(Text(first + " .duracao"), "1,5 s");
  EXPECT_EQ(Text(first + " .conteudo"), "fala");
  EXPECT_EQ(Text(first + " .estado"), "nova");
  EXPECT_EQ(Text(first + " .maquina"), "desconhecido");
  EXPECT_EQ(Text(first + " .chamador"), "desconhecido");
  EXPECT_EQ(Text("#resumo"), "3 mensagens, 3 novas.");

  // Played to its end: heard, on the page and for norvak-messages.
  const std::string played = Row(Name(1, 10));
  const QJsonValue started = Eval("(async () => {"
                                  "  const a = document.querySelector('" + played + " audio');"
                                  "  window.ended = false;"
                                  "  a.addEventListener('ended', () => { window.ended = true; });"
                                  "  await a.play();"
                                  "  return 'playing';"
                                  "})().catch(e => String(e))");
  ASSERT_EQ(started.toString().toStdString(), "playing");
  ASSERT_TRUE(WaitFor("window.ended === true"));
  ASSERT_TRUE(WaitFor("document.querySelector('" + played + " .estado').textContent === 'ouvida'"));
  EXPECT_EQ(Text("#resumo"), "3 mensagens, 2 novas.");
  EXPECT_TRUE(IsHeard(archive_, Name(1, 10)));
  EXPECT_FALSE(IsHeard(archive_, Name(2, 11)));
  // The whole file came through, and it can be sought (byte ranges).
  EXPECT_NEAR(Eval("document.querySelector('" + played + " audio').duration").toDouble(), 1.5, 0.05);
  EXPECT_TRUE(Eval("(() => { const a = document.querySelector('" + played +
                   " audio'); return a.seekable.length === 1 && a.seekable.end(0) > 1.4; })()")
                  .toBool());
  EXPECT_NEAR(Eval("(async () => { const a = document.querySelector('" + played + " audio');"
                 "  const done = new Promise(ok => a.addEventListener('seeked', ok, { once: true }));"
                 "  a.currentTime = 1.0; await done; return a.currentTime; })()")
                .toDouble(),
            1.0, 0.05);

  // The picture of the README: one message heard, the others new.
  if (const char* shot = std::getenv("NORVAK_WEB_SCREENSHOT"); shot && *shot) {
    tools_->Call("Emulation.setDeviceMetricsOverride",
                 {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}}, session_);
    QJsonObject png = tools_->Call("Page.captureScreenshot", {{"format", "png"}}, session_);
    std::ofstream(shot, std::ios::binary) << QByteArray::fromBase64(png.value("data").toString().toLatin1()).toStdString();
  }

  // The page after a reload still shows it heard (the mark is the archive's).
  Eval("window.beforeReload = true");
  tools_->Call("Page.reload", {}, session_);
  ASSERT_TRUE(WaitFor("window.beforeReload === undefined && document.querySelectorAll('#mensagens li').length === 3"));
  EXPECT_EQ(Text(played + " .estado"), "ouvida");
  {
    std::ostringstream out, err;
    ASSERT_EQ(norvakmessages::Run({"--archive", archive_, "--count-new"}, out, err), kExitNewMessages);
    EXPECT_EQ(out.str(), "2\n");
  }

  // Deleted after the question, with its mark; the others stay.
  Eval("window.confirm = () => true; document.querySelector('" + played + " .apagar').click(); true");
  ASSERT_TRUE(WaitFor("document.querySelectorAll('#mensagens li').length === 2"));
  EXPECT_FALSE(fs::exists(archive_ + "/" + Name(1, 10)));
  EXPECT_FALSE(IsHeard(archive_, Name(1, 10)));
  EXPECT_TRUE(fs::exists(archive_ + "/" + Name(2, 11)));
  EXPECT_TRUE(fs::exists(archive_ + "/" + Name(3, 9)));
  // Answered "no": nothing deleted.
  Eval("window.confirm = () => false; document.querySelector('" + Row(Name(3, 9)) + " .apagar').click(); true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(archive_ + "/" + Name(3, 9)));

  // A message that arrives while the page is open: shown at "Atualizar".
  Record(4, 12, 1.0);
  Eval("document.getElementById('atualizar').click(); true");
  ASSERT_TRUE(WaitFor("document.querySelectorAll('#mensagens li').length === 3"));
  EXPECT_EQ(Eval("document.querySelector('#mensagens li').dataset.nome").toString().toStdString(), Name(4, 12));
  EXPECT_EQ(Text("#resumo"), "3 mensagens, 3 novas.");

  // Logged out: back to the login, and the list is gone from the server too.
  Eval("document.getElementById('sair').click(); true");
  ASSERT_TRUE(WaitFor("!document.getElementById('entrar').hidden"));
  EXPECT_EQ(Eval("fetch('/api/mensagens').then(r => r.status)").toInt(), 401);
  // No password in what the server wrote.
  const std::string log = mediatest::FileBytes((dir_ / "server.log").string());
  EXPECT_EQ(log.find("segredo-da-ana"), std::string::npos) << log;
  EXPECT_EQ(log.find("errada-errada"), std::string::npos) << log;
}

}  // namespace
}  // namespace norvakmessages::web
