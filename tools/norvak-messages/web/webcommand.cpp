// webcommand.cpp - see webcommand.h.
#include "tools/norvak-messages/web/webcommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>

#include "control/dsp/callprogress.h"
#include "tools/norvak-messages/messages.h"
#include "tools/norvak-messages/web/http.h"
#include "tools/norvak-messages/web/login.h"
#include "tools/norvak-messages/web/server.h"
#include "tools/norvak-messages/web/webapp.h"

namespace norvakmessages::web {

namespace {

// Runs the web page's two commands: one sets a user's password in the password file, the other
// serves the archive until a signal stops it. IsWebCommand and Parse share TakesValue, so both
// tell an option's value from a word in the same way. RunWebCommand parses the arguments and hands
// the resulting WebOptions to Passwd or Serve, which print their own errors and return the exit
// status. Serve makes its checks in order (address, TLS files, users, archive) before it blocks
// the stop signals and starts the server.
const char* kTool = "norvak-messages";
constexpr size_t kShortestPassword = 8;

// An empty string means the option was not given; Parse refuses empty values, so the two cases
// can't be confused.
struct WebOptions {
  std::string command;
  std::vector<std::string> operands;
  std::string archive, message, listen, cert, key, passwordFile;
  bool help = false;
};

// A new option with a value must be added here and in Parse's chain, whose last branch takes
// whatever remains as --passwd-file.
bool TakesValue(const std::string& a) {
  return a == "--archive" || a == "--message" || a == "--listen" || a == "--cert" || a == "--key" ||
         a == "--passwd-file";
}

bool Parse(const std::vector<std::string>& args, WebOptions* o, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (TakesValue(a)) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      // The next word is the value even if it begins with '-': "--archive --help" names an archive
      // "--help" and shows no help.
      const std::string& v = args[++i];
      if (a == "--archive") o->archive = v;
      else if (a == "--message") o->message = v;
      else if (a == "--listen") o->listen = v;
      else if (a == "--cert") o->cert = v;
      else if (a == "--key") o->key = v;
      else o->passwordFile = v;
    } else if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (o->command.empty()) {
      o->command = a;
    } else {
      o->operands.push_back(a);
    }
  }
  // Help skips the checks below, but an error met in the loop above has already returned.
  if (o->help) return true;
  if (o->command == "passwd" && o->operands.size() != 1) {
    *error = "passwd takes a user name";
    return false;
  }
  if (o->command == "serve" && !o->operands.empty()) {
    *error = "serve takes no message";
    return false;
  }
  if (o->command == "passwd" && (!o->listen.empty() || !o->cert.empty() || !o->key.empty())) {
    *error = "passwd takes no --listen, --cert or --key";
    return false;
  }
  // Serve decides on TLS from the certificate alone, so it relies on this check for the key.
  if (o->cert.empty() != o->key.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  return true;
}

// ADDRESS, ADDRESS:PORT, [IPV6] or [IPV6]:PORT.
bool ParseListen(const std::string& text, ServerOptions* s, std::string* error) {
  if (text.empty()) return true;
  std::string address = text, port;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      *error = "--listen: not ADDRESS[:PORT]: " + text;
      return false;
    }
    // For "[::1]:8080" the bracket closes at index 4: the address is the 3 characters from index
    // 1, "::1", and the port starts at index 6, "8080".
    address = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (text.find(':') != text.rfind(':')) {
    address = text;  // a bare IPv6 address
  } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (*end != 0 || p < 0 || p > 65535) {
      *error = "--listen: not a port: " + port;
      return false;
    }
    s->port = int(p);
  }
  in6_addr any6{};
  in_addr any4{};
  // Only the parse result matters; the binary forms are dropped. A host name such as "localhost"
  // is refused, as nothing is looked up here.
  if (::inet_pton(AF_INET, address.c_str(), &any4) != 1 && ::inet_pton(AF_INET6, address.c_str(), &any6) != 1) {
    *error = "--listen: not a numeric IPv4 or IPv6 address: " + address;
    return false;
  }
  s->address = address;
  return true;
}

bool ReadWhole(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// One line from standard input; without echo when it is a terminal.
bool ReadSecret(const char* prompt, std::string* secret) {
  const bool tty = ::isatty(0);
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(0, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // ECHONL still shows the newline when Enter is pressed, so the next output starts on its own
    // line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  secret->clear();
  bool ok = false;
  // Reading one byte at a time takes nothing beyond the newline from standard input, which leaves
  // the following line for the next call.
  for (char c; ::read(0, &c, 1) == 1;) {
    if (c == '\n') {
      ok = true;
      break;
    }
    if (secret->size() < 4096) secret->push_back(c);
  }
  // End of input with nothing read stays a failure, while an empty line succeeds with an empty
  // secret, which Passwd then refuses as too short.
  if (!ok && !secret->empty()) ok = true;  // the last line without its newline
  if (tty) ::tcsetattr(0, TCSAFLUSH, &saved);
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  return ok;
}

void Wipe(std::string* s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores
  // before the clear.
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

int Passwd(const WebOptions& o, std::ostream& out, std::ostream& err) {
  const std::string& user = o.operands[0];
  if (!ValidUserName(user)) {
    err << kTool << ": not a user name (1 to 32 letters, digits, '.', '_', '-'): " << user << "\n";
    return kExitUsage;
  }
  const std::string file = o.passwordFile.empty() ? DefaultPasswordFile() : o.passwordFile;
  std::string password, again;
  if (!ReadSecret(("Password for " + user + ": ").c_str(), &password)) {
    err << kTool << ": no password given\n";
    return kExitNoServer;
  }
  // Piped input is asked for once: with no terminal, a single line is enough.
  if (::isatty(0) && (!ReadSecret("Again: ", &again) || again != password)) {
    Wipe(&password);
    Wipe(&again);
    err << kTool << ": the passwords differ; nothing changed\n";
    return kExitNoServer;
  }
  Wipe(&again);
  if (password.size() < kShortestPassword) {
    Wipe(&password);
    err << kTool << ": a password has at least " << kShortestPassword << " characters; nothing changed\n";
    return kExitNoServer;
  }
  std::string error;
  const std::string hash = HashPassword(password, &error);
  Wipe(&password);
  if (hash.empty() || !WritePassword(file, user, hash, &error)) {
    err << kTool << ": " << error << "\n";
    return kExitNoServer;
  }
  out << "The password of " << user << " is set in " << file << "\n";
  return kExitOk;
}

int Serve(const WebOptions& o, std::ostream& out, std::ostream& err) {
  ServerOptions server;
  std::string error;
  if (!ParseListen(o.listen, &server, &error)) {
    err << kTool << ": " << error << "\n";
    return kExitUsage;
  }
  const bool tls = !o.cert.empty();
  const bool loopback = IsLoopbackHost(server.address);
  // Over plain HTTP the password and the session cookie would cross the network readable, so that
  // is allowed on loopback only.
  if (!loopback && !tls) {
    err << kTool << ": serving on " << server.address
        << " needs HTTPS: give --cert FILE and --key FILE (or reach the loopback page through an SSH tunnel)\n";
    return kExitUsage;
  }
  if (tls && (!ReadWhole(o.cert, &server.certPem, &error) || !ReadWhole(o.key, &server.keyPem, &error))) {
    err << kTool << ": " << error << "\n";
    return kExitNoServer;
  }
  WebConfig config;
  config.passwordFile = o.passwordFile.empty() ? DefaultPasswordFile() : o.passwordFile;
  std::map<std::string, std::string> users;
  // The users are read only to refuse a start at which nobody could log in. An empty error tells a
  // file without users from one that could not be read.
  if (!ReadPasswordFile(config.passwordFile, &users, &error) || users.empty()) {
    err << kTool << ": " << (error.empty() ? config.passwordFile + ": no user" : error)
        << "\nThe page asks for a login: set a password first with 'norvak-messages passwd USER'.\n";
    return kExitNoServer;
  }
  if (!FindArchive(o.archive, o.message, &config.archive, &config.tones, err)) return kExitNoArchive;
  config.tls = tls;
  config.loopback = loopback;
  // SIGINT and SIGTERM wait for sigwait below, in every thread.
  sigset_t stop;
  // The signals must be blocked before WebServer::Start, because a new thread inherits the mask of
  // the thread that creates it. In a thread that left them unblocked, SIGINT would end the process
  // instead of reaching sigwait.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  WebApp app(config);
  auto running = WebServer::Start(&app, server, &error);
  if (!running) {
    err << kTool << ": " << error << "\n";
    return kExitNoServer;
  }
  const bool v6 = server.address.find(':') != std::string::npos;
  out << "Serving the messages of " << config.archive << " on " << (tls ? "https" : "http") << "://"
      << (v6 ? "[" : "") << server.address << (v6 ? "]" : "") << ":" << running->Port() << "/ (Ctrl+C ends)"
      << std::endl;
  int signal = 0;
  while (::sigwait(&stop, &signal) != 0) {
  }
  // The server goes before the message is printed and before app, which it holds by pointer.
  running.reset();
  out << "Stopped.\n";
  return kExitOk;
}

}  // namespace

std::string DefaultPasswordFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, like an unset one; otherwise the file would depend on
  // the current directory.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/pelmora/norvak-messages.passwd";
}

bool IsWebCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (TakesValue(a)) {
      // Skips the value, so that in "--archive serve" the word "serve" is a path and not the
      // command.
      ++i;
    } else if (a.empty() || a[0] != '-') {
      return a == "serve" || a == "passwd";
    }
  }
  return false;
}

int RunWebCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  WebOptions o;
  std::string error;
  if (!Parse(args, &o, &error)) {
    err << kTool << ": " << error << "\nTry 'norvak-messages --help' for more information.\n";
    return kExitUsage;
  }
  if (o.help) {
    out << UsageText();
    return kExitOk;
  }
  // Any command but "passwd" ends in Serve, even none at all, so callers should ask IsWebCommand
  // first.
  return o.command == "passwd" ? Passwd(o, out, err) : Serve(o, out, err);
}

}  // namespace norvakmessages::web
