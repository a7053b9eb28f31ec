// webapp.h - the messages' web page: what each request gets.
//
// What it does:
//   Answers the page's requests, independent of the HTTP server that
//   carries them (server.h), so that the tests call it directly:
//     GET  /                  the page (index.html), /app.js, /estilo.css
//     GET  /api/sessao        {"usuario","token"} of the session, or 401
//     POST /api/entrar        usuario, senha: a session cookie, or 401/429
//     POST /api/sair          token: ends the session
//     GET  /api/mensagens     the archive's messages, newest first (JSON)
//     GET  /audio/NAME        the WAV, whole or one byte range (206/416);
//                             ?baixar=1 as a download, which marks it heard
//     POST /api/ouvida        token, nome: marks a message heard
//     POST /api/apagar        token, nome: deletes a message and its mark
//   Anything else is a plain 400, 403, 404, 405, 413 or 415.
//
// How it works:
//   Every page and answer but the page's own files and the login needs the
//   session cookie (HttpOnly, SameSite=Strict, Secure under TLS). A request
//   that changes something is a POST of a form (at most kMaxBodyBytes)
//   carrying the session's token, which only the page of this origin can
//   read (/api/sessao); a request from another site (Origin or
//   Sec-Fetch-Site saying so) is refused before anything. Served on
//   loopback, a request must name a loopback host (no DNS rebinding). A
//   message is named by its archive file name and found in the archive's
//   listing (ListArchive, on each request, so new messages show at once);
//   it is opened with O_NOFOLLOW and must be a regular file: a message gone
//   between the listing and the open is a 404. What a message holds is
//   judged once per file (name, size, modification time) and remembered.
//   Passwords are read from the password file at each login, so a passwd
//   while serving takes effect; they are never logged.
//
// Thread-safety: Handle may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/dsp/callprogress.h"
#include "tools/norvak-messages/messages.h"
#include "tools/norvak-messages/web/login.h"

namespace norvakmessages::web {

struct Request {
  std::string method;                          ///< "GET", "POST", ...
  std::string path;                            ///< without the query
  std::map<std::string, std::string> query;    ///< the query's arguments
  std::map<std::string, std::string> headers;  ///< names in lowercase
  std::string body;
  bool bodyTooLarge = false;  ///< the body passed kMaxBodyBytes (and was cut)
  std::string clientAddress;  ///< for the failed-login limit
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// A file to send instead of body: fd (owned by the response's sender),
  /// from offset, length bytes.
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string Header(const std::string& name) const;
};

struct WebConfig {
  std::string archive;
  norvakctl::CountryTones tones;
  std::string passwordFile;
  bool tls = false;       ///< served over HTTPS: cookies are Secure
  bool loopback = true;   ///< served on loopback: the Host must be loopback
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class WebApp {
 public:
  static constexpr size_t kMaxBodyBytes = 4096;
  static constexpr const char* kCookie = "sessao";

  explicit WebApp(WebConfig config);
  Response Handle(const Request& request);

 private:
  Response Route(const Request& r);
  Response Login(const Request& r);
  Response Logout(const Request& r);
  Response SessionInfo(const Request& r);
  Response List(const Request& r);
  Response Audio(const Request& r, const std::string& name);
  Response MarkOrDelete(const Request& r, bool remove);
  std::optional<Session> SessionOf(const Request& r);
  bool FormOfSession(const Request& r, std::map<std::string, std::string>* form, Response* refusal);
  bool InArchive(const std::string& name, norvakctl::ArchivedMessage* m, bool* unreadable);
  std::string SessionCookie(const std::string& value, long maxAgeSeconds) const;

  WebConfig config_;
  std::mutex mutex_;  // guards the members below
  Sessions sessions_;
  LoginLimit limit_;
  struct Known {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    MessageFacts facts;
  };
  std::map<std::string, Known> known_;
  std::string dummyHash_;  // checked for unknown users
};

/// "fala", "silencio", "tom", "ilegivel": the page's words for a content.
const char* PageContentName(Content content);

}  // namespace norvakmessages::web
