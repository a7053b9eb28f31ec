// webapp.cpp - see webapp.h.
#include "tools/norvak-messages/web/webapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

#include "control/media/archive.h"
#include "tools/norvak-messages/marks.h"
#include "tools/norvak-messages/web/assets.h"
#include "tools/norvak-messages/web/http.h"

namespace norvakmessages::web {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// The body repeats the status, so 404 gives "404 Not Found" and a line end. Callers that answer
// 204 clear the body afterwards, because that status carries none.
Response Plain(int status) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::to_string(status) + " " + Reason(status) + "\n";
  return r;
}

Response NotAllowed(const char* allow) {
  Response r = Plain(405);
  r.headers.push_back({"Allow", allow});
  return r;
}

Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A missing header and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string HeaderOf(const Request& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// The result goes into the JSON without quotes: a negative length becomes null, and 3.14 becomes
// 3.1.
std::string Seconds(double s) {
  if (s < 0) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

}  // namespace

// These words are the values of "conteudo" in the list the page receives, so a change here must be
// matched by whatever reads that JSON. The return after the switch covers a value outside the
// enumeration.
const char* PageContentName(Content content) {
  switch (content) {
    case Content::Sound: return "fala";
    case Content::Silence: return "silencio";
    case Content::Tone: return "tom";
    case Content::Unreadable: return "ilegivel";
  }
  return "ilegivel";
}

// Compares names without regard to case and returns the first match, or an empty string when there
// is none.
std::string Response::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (Lower(n) == Lower(name)) return v;
  return {};
}

// The hash of a random password nobody knows. Login checks against it when the user name is
// unknown, so that case still goes through a password check.
WebApp::WebApp(WebConfig config) : config_(std::move(config)) {
  dummyHash_ = HashPassword(RandomHex(16), nullptr);
}

Response WebApp::Handle(const Request& request) {
  Response r;
  // Served on loopback, only for a loopback name: a page of another site
  // whose name was made to point here (DNS rebinding) gets nothing.
  const std::string host = HostName(HeaderOf(request, "host"));
  if (host.empty() || (config_.loopback && !IsLoopbackHost(host)))
    r = Plain(400);
  else
    r = Route(request);
  // Added after routing, so that refusals and errors carry these headers as well as normal
  // answers.
  r.headers.push_back({"Content-Security-Policy",
                       "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.headers.push_back({"X-Frame-Options", "DENY"});
  r.headers.push_back({"Referrer-Policy", "no-referrer"});
  // Keeps messages and the session token out of browser caches.
  r.headers.push_back({"Cache-Control", "no-store"});
  if (config_.tls) r.headers.push_back({"Strict-Transport-Security", "max-age=31536000"});
  return r;
}

Response WebApp::Route(const Request& r) {
  const std::string& p = r.path;
  const bool get = r.method == "GET" || r.method == "HEAD";
  const bool post = r.method == "POST";
  // Checked first, because the routing below relies on a path that starts with a slash.
  if (p.empty() || p[0] != '/' || p.size() > 200) return Plain(400);
  if (!get && !post) return Plain(405);
  if (post) {
    // Only this page's own requests: a browser says where a request comes from.
    const std::string origin = HeaderOf(r, "origin");
    const std::string site = HeaderOf(r, "sec-fetch-site");
    const std::string self = std::string(config_.tls ? "https://" : "http://") + Lower(HeaderOf(r, "host"));
    // Either header may be absent, as with a client that is no browser, and then it is not held
    // against the request. An Origin of "null" is refused, as it differs from our own.
    if ((!origin.empty() && Lower(origin) != self) || (!site.empty() && site != "same-origin")) return Plain(403);
  }
  const bool audio = p.rfind("/audio/", 0) == 0;
  // Outside /audio/ no route takes a query, so one is refused here and the handlers need not look
  // for it.
  if (!audio && !r.query.empty()) return Plain(400);
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& a = kPageAssets[i];
    if (p != a.path) continue;
    if (!get) return NotAllowed("GET, HEAD");
    Response res;
    res.headers.push_back({"Content-Type", a.type});
    res.body.assign(reinterpret_cast<const char*>(a.data), a.size);
    return res;
  }
  struct {
    const char* path;
    bool post;
    Response (WebApp::*handler)(const Request&);
  } routes[] = {
      {"/api/sessao", false, &WebApp::SessionInfo}, {"/api/mensagens", false, &WebApp::List},
      {"/api/entrar", true, &WebApp::Login},        {"/api/sair", true, &WebApp::Logout},
  };
  for (const auto& route : routes) {
    if (p != route.path) continue;
    if (route.post != post) return NotAllowed(route.post ? "POST" : "GET, HEAD");
    return (this->*route.handler)(r);
  }
  // Kept out of the table because both paths share one handler that needs an extra argument.
  if (p == "/api/ouvida" || p == "/api/apagar") {
    if (!post) return NotAllowed("POST");
    return MarkOrDelete(r, p == "/api/apagar");
  }
  if (audio) {
    if (!get) return NotAllowed("GET, HEAD");
    // Seven is the length of "/audio/", so /audio/a.wav passes on a.wav. The rest may be empty or
    // hold a slash; InArchive turns both away.
    return Audio(r, p.substr(7));
  }
  return Plain(404);
}

// Login and Logout both build the cookie here, so name and path agree and the browser replaces the
// old one. An empty value with age 0 makes it drop the cookie.
std::string WebApp::SessionCookie(const std::string& value, long maxAgeSeconds) const {
  return std::string(kCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(maxAgeSeconds) + (config_.tls ? "; Secure" : "");
}

// Takes mutex_ itself, so it must not be called with that lock held: std::mutex is not recursive.
// The session is returned by value and stays usable after the lock is released.
std::optional<Session> WebApp::SessionOf(const Request& r) {
  const std::string id = CookieValue(HeaderOf(r, "cookie"), kCookie);
  if (id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.Find(id, config_.now());
}

// The cookie is HttpOnly, so the page's script cannot read it; this answer gives the script the
// token that FormOfSession later expects in a form.
Response WebApp::SessionInfo(const Request& r) {
  auto s = SessionOf(r);
  if (!s) return Json(401, "{\"erro\":\"entrar\"}");
  return Json(200, "{\"usuario\":" + JsonString(s->user) + ",\"token\":" + JsonString(s->token) + "}");
}

Response WebApp::Login(const Request& r) {
  if (r.bodyTooLarge) return Plain(413);
  if (HeaderOf(r, "content-type").rfind("application/x-www-form-urlencoded", 0) != 0) return Plain(415);
  auto form = ParseForm(r.body);
  if (!form || !form->count("usuario") || !form->count("senha")) return Plain(400);
  const std::string& user = form->at("usuario");
  const std::string& password = form->at("senha");
  const std::string& address = r.clientAddress;
  {
    // Counted as a failure before it is checked, so that logins at the
    // same time from one address cannot pass the limit together.
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::duration wait = limit_.Blocked(address, config_.now());
    if (wait > Clock::duration::zero()) {
      Response res = Json(429, "{\"erro\":\"tentativas\"}");
      // Rounded up, so that a client that waits as told does not come back too early: 1.2 seconds
      // left gives 2.
      res.headers.push_back(
          {"Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count())});
      return res;
    }
    limit_.Failed(address, config_.now());
  }
  // Read anew at each login and outside the lock, so a changed file counts without a restart and
  // other requests need not wait for the file or the hash check.
  std::map<std::string, std::string> users;
  std::string error;
  if (!ReadPasswordFile(config_.passwordFile, &users, &error)) {
    std::cerr << "norvak-messages: the login cannot be checked: " << error << "\n";
    return Plain(503);
  }
  auto it = ValidUserName(user) ? users.find(user) : users.end();
  const bool known = it != users.end();
  // CheckPassword must stay on the left of the &&. With known first, an unknown name would skip
  // the hash work and answer faster, which would show which names exist.
  const bool ok = CheckPassword(password, known ? it->second : dummyHash_) && known;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) return Json(401, "{\"erro\":\"senha\"}");
  // Reached only with a correct password; it tells the limiter that the attempt counted above as a
  // failure was good.
  limit_.Succeeded(address);
  auto s = sessions_.Start(user, config_.now());
  if (!s) return Plain(503);
  Response res = Json(200, "{\"usuario\":" + JsonString(s->user) + ",\"token\":" + JsonString(s->token) + "}");
  res.headers.push_back(
      {"Set-Cookie", SessionCookie(s->id, long(std::chrono::seconds(Sessions::kLongest).count()))});
  return res;
}

// The common gate for the posts that need a session. The session comes first, so a stranger gets
// 401 whatever the body holds. On true only *form is set, on false only *refusal.
bool WebApp::FormOfSession(const Request& r, std::map<std::string, std::string>* form, Response* refusal) {
  auto s = SessionOf(r);
  if (!s) {
    *refusal = Plain(401);
    return false;
  }
  if (r.bodyTooLarge) {
    *refusal = Plain(413);
    return false;
  }
  if (HeaderOf(r, "content-type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    *refusal = Plain(415);
    return false;
  }
  auto parsed = ParseForm(r.body);
  if (!parsed) {
    *refusal = Plain(400);
    return false;
  }
  auto token = parsed->find("token");
  // The token must come from the form itself, since a browser attaches the cookie without the
  // page's help.
  if (token == parsed->end() || !SameSecret(token->second, s->token)) {
    *refusal = Plain(403);
    return false;
  }
  *form = std::move(*parsed);
  return true;
}

Response WebApp::Logout(const Request& r) {
  std::map<std::string, std::string> form;
  Response refusal;
  if (!FormOfSession(r, &form, &refusal)) return refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // FormOfSession has already matched this cookie to a live session, so its value can be used to
    // end it.
    sessions_.End(CookieValue(HeaderOf(r, "cookie"), kCookie));
  }
  Response res = Plain(204);
  res.body.clear();
  res.headers.push_back({"Set-Cookie", SessionCookie("", 0)});
  return res;
}

// Looks the name up in the listing instead of building a path from it. On false, *unreadable
// separates a broken archive (500 for the callers) from a message that is not there (404).
bool WebApp::InArchive(const std::string& name, norvakctl::ArchivedMessage* m, bool* unreadable) {
  *unreadable = false;
  // The leading dot rules out "." and ".." as well as hidden files.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
  std::vector<norvakctl::ArchivedMessage> all;
  std::string error;
  // errno is read straight after the listing fails; a call put in between could change it. ENOENT
  // counts as an archive without messages, not as an error.
  if (!norvakctl::ListArchive(config_.archive, &all, &error)) {
    *unreadable = errno != ENOENT;
    return false;
  }
  for (auto& a : all)
    if (a.name == name) {
      // Only a file of the archive itself: never a link, a folder or a device.
      struct stat st{};
      if (::lstat(a.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      *m = std::move(a);
      return true;
    }
  return false;
}

Response WebApp::List(const Request& r) {
  auto s = SessionOf(r);
  if (!s) return Plain(401);
  std::vector<norvakctl::ArchivedMessage> all;
  std::string error;
  if (!norvakctl::ListArchive(config_.archive, &all, &error)) {
    if (errno != ENOENT) {
      std::cerr << "norvak-messages: the archive cannot be read: " << error << "\n";
      return Plain(500);
    }
    // A missing archive gives an empty list, and whatever the failed call may have left in the
    // vector is dropped.
    all.clear();
  }
  // Must stay below the error return: after a failed listing, messages that still exist could be
  // missing from the vector. It also comes before HeardNames reads the marks.
  PruneMarks(config_.archive, all);
  const std::set<std::string> heard = HeardNames(config_.archive);
  std::string body = "{\"mensagens\":[";
  std::set<std::string> present;
  bool first = true;
  for (const auto& m : all) {
    struct stat st{};
    if (::lstat(m.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone, or no file
    present.insert(m.name);
    // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020. A file rewritten
    // within the same second can thus still be told apart.
    const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    MessageFacts facts;
    bool cached = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = known_.find(m.name);
      // The cached facts hold only while both size and modification time are unchanged.
      if (it != known_.end() && it->second.size == uint64_t(st.st_size) && it->second.mtimeNs == mtimeNs) {
        facts = it->second.facts;
        cached = true;
      }
    }
    if (!cached) {
      // Runs without the lock, so a slow file does not hold up other requests. Two lists at once
      // may describe the same file twice, which costs time but no correctness.
      facts = Describe(m, config_.tones);
      std::lock_guard<std::mutex> lock(mutex_);
      known_[m.name] = Known{uint64_t(st.st_size), mtimeNs, facts};
    }
    body += first ? "" : ",";
    first = false;
    body += "{\"nome\":" + JsonString(m.name) + ",\"data\":" + JsonString(facts.when) +
            ",\"porta\":" + std::to_string(facts.port) + ",\"segundos\":" + Seconds(facts.seconds) +
            ",\"conteudo\":" + JsonString(PageContentName(facts.content)) +
            ",\"nova\":" + (heard.count(m.name) ? "false" : "true") +
            ",\"maquina\":" + (facts.machine.empty() ? std::string("null") : JsonString(facts.machine)) +
            ",\"chamador\":" + (facts.caller.empty() ? std::string("null") : JsonString(facts.caller)) +
            "}";
  }
  body += "]}";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the facts of files not seen in this listing, so the cache does not grow with deleted
    // messages. erase returns the next entry, which keeps the loop valid.
    for (auto it = known_.begin(); it != known_.end();) it = present.count(it->first) ? std::next(it) : known_.erase(it);
  }
  return Json(200, body);
}

Response WebApp::Audio(const Request& r, const std::string& name) {
  auto s = SessionOf(r);
  if (!s) return Plain(401);
  bool download = false;
  for (const auto& [key, value] : r.query) {
    // The one query accepted is baixar=1; it asks for a download instead of playing in the page.
    if (key != "baixar" || value != "1") return Plain(400);
    download = true;
  }
  norvakctl::ArchivedMessage m;
  bool unreadable = false;
  if (!InArchive(name, &m, &unreadable)) return Plain(unreadable ? 500 : 404);
  // The file may have been replaced since InArchive looked. O_NOFOLLOW refuses a link in its
  // place, and O_NONBLOCK keeps the open from hanging on a pipe.
  int fd = ::open(m.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Plain(404);  // gone since the listing, or a link
  struct stat st{};
  // Checks the opened file itself, which a later change of the name cannot affect; the size below
  // comes from the same call.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Plain(404);
  }
  const uint64_t size = uint64_t(st.st_size);
  ByteRange range;
  const RangeKind kind = ParseRange(HeaderOf(r, "range"), size, &range);
  if (kind == RangeKind::Malformed || kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    Response res = Plain(kind == RangeKind::Malformed ? 400 : 416);
    // Tells the client the real length, so that it can ask again with a range that fits.
    if (kind == RangeKind::Unsatisfiable) res.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return res;
  }
  Response res;
  // From here the descriptor belongs to the response, and this function no longer closes it.
  res.fd = fd;
  if (kind == RangeKind::One) {
    res.status = 206;
    res.offset = range.first;
    // Both ends are included: bytes 0-499 make a length of 500.
    res.length = range.last - range.first + 1;
    res.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size)});
  } else {
    res.length = size;
  }
  res.headers.push_back({"Content-Type", "audio/wav"});
  res.headers.push_back({"Accept-Ranges", "bytes"});
  res.headers.push_back({"Content-Disposition", std::string(download ? "attachment" : "inline") +
                                                    "; filename=\"" + m.name + "\""});
  // Neither HEAD nor playing in the page marks the message here. A failed mark is logged, but the
  // download still goes ahead.
  if (download && r.method == "GET") {
    std::string error;
    if (!MarkHeard(config_.archive, m.name, &error))
      std::cerr << "norvak-messages: cannot mark " << m.name << " heard: " << error << "\n";
  }
  return res;
}

// The name from the form is used only to find the message; the calls below take the name from the
// listing.
Response WebApp::MarkOrDelete(const Request& r, bool remove) {
  std::map<std::string, std::string> form;
  Response refusal;
  if (!FormOfSession(r, &form, &refusal)) return refusal;
  auto name = form.find("nome");
  if (name == form.end()) return Plain(400);
  norvakctl::ArchivedMessage m;
  bool unreadable = false;
  if (!InArchive(name->second, &m, &unreadable)) return Plain(unreadable ? 500 : 404);
  std::string error;
  if (remove) {
    if (!DeleteMessage(config_.archive, m.name, &error)) {
      // The message may vanish after the lookup, for instance through a second delete, and that is
      // answered like an unknown name. errno must be read before anything is logged.
      if (errno == ENOENT) return Plain(404);
      std::cerr << "norvak-messages: " << error << "\n";
      return Plain(500);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Done after the file is deleted, so a failed delete keeps its cached facts.
    known_.erase(m.name);
  } else if (!MarkHeard(config_.archive, m.name, &error)) {
    std::cerr << "norvak-messages: cannot mark " << m.name << " heard: " << error << "\n";
    return Plain(500);
  }
  Response res = Plain(204);
  res.body.clear();
  return res;
}

}  // namespace norvakmessages::web
