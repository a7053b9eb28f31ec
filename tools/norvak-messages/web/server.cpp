// server.cpp - see server.h.
#include "tools/norvak-messages/web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tools/norvak-messages/web/webapp.h"

namespace norvakmessages::web {

namespace {

constexpr size_t kMostQueryArguments = 16;

// One request while its body arrives.
struct Pending {
  // Filled over several calls of Access and handed to WebApp::Handle once complete, or earlier
  // when the announced body is too large.
  Request request;
  bool tooManyArguments = false;
};

// Header names are case-insensitive in HTTP, so they are stored in lowercase and must be looked up
// that way.
std::string Lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Two Host headers "localhost" become "localhost, localhost", which HostName refuses because of
// the comma.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* p = static_cast<Pending*>(cls);
  std::string& slot = p->request.headers[Lower(key)];
  // A header given twice is joined as HTTP says; the parsers then refuse
  // what they do not understand.
  slot = slot.empty() ? std::string(value ? value : "") : slot + ", " + (value ? value : "");
  return MHD_YES;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* p = static_cast<Pending*>(cls);
  // A repeated name is treated like one too many, so there is no choice between two values. MHD_NO
  // ends the iteration, and Access answers 400 from the flag.
  if (p->request.query.size() >= kMostQueryArguments || p->request.query.count(key ? key : "")) {
    p->tooManyArguments = true;
    return MHD_NO;
  }
  p->request.query[key ? key : ""] = value ? value : "";
  return MHD_YES;
}

std::string ClientAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // Clients without a known address all share the text "?", and so does an address that is neither
  // IPv4 nor IPv6.
  if (!info || !info->client_addr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Takes over r.fd: it is closed here on the paths that do not use it, and otherwise by
// libmicrohttpd when the response is destroyed.
MHD_Result Send(MHD_Connection* c, Response r) {
  MHD_Response* response = nullptr;
  if (r.fd >= 0 && r.length > 0) {
    response = MHD_create_response_from_fd_at_offset64(r.length, r.fd, r.offset);
    if (!response) ::close(r.fd);
  } else {
    if (r.fd >= 0) ::close(r.fd);
    // The body must be copied, because r is gone when this function returns while the response is
    // sent later.
    response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return MHD_NO;
  for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(c, unsigned(r.status), response);
  // Drops only this function's reference; a queued response keeps its own until it has been sent.
  MHD_destroy_response(response);
  return ok;
}

// libmicrohttpd calls this several times per request: first with *context null, then once for each
// piece of the body, and last with *uploadSize at 0. The Pending in *context carries the state
// between the calls. The daemon's pool has several threads, so calls for different connections can
// overlap and reach app at the same time.
MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* upload, size_t* uploadSize, void** context) {
  auto* app = static_cast<WebApp*>(cls);
  auto* p = static_cast<Pending*>(*context);
  if (!p) {
    p = new Pending;
    *context = p;
    p->request.method = method ? method : "";
    p->request.path = url ? url : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, CollectHeader, p);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CollectArgument, p);
    p->request.clientAddress = ClientAddress(c);
    // A body announced larger than the limit is answered before it is read;
    // libmicrohttpd then closes the connection.
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > WebApp::kMaxBodyBytes) {
      p->request.bodyTooLarge = true;
      return Send(c, app->Handle(p->request));
    }
    // Returning MHD_YES without queuing a response asks for the body, or for the final call if
    // there is none.
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    // Past the limit the rest is read and dropped (a body without a length).
    const size_t room = WebApp::kMaxBodyBytes - p->request.body.size();
    // The stored body does not grow past the limit, so room cannot wrap below zero. With 10 bytes
    // of room and a piece of 30, 10 are kept and the flag is set.
    if (*uploadSize > room) p->request.bodyTooLarge = true;
    p->request.body.append(upload, *uploadSize < room ? *uploadSize : room);
    *uploadSize = 0;
    // Setting *uploadSize to 0 marks the whole piece as consumed; otherwise libmicrohttpd would
    // offer the rest again.
    return MHD_YES;
  }
  if (p->tooManyArguments) {
    Response r;
    r.status = 400;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = "400 Bad Request\n";
    return Send(c, std::move(r));
  }
  return Send(c, app->Handle(p->request));
}

// Called when a request ends, whether answered or broken off, so this is the one place that frees
// a Pending.
void Completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*context);
  *context = nullptr;
}

void Log(void*, const char* format, va_list args) {
  // libmicrohttpd's own messages (a refused connection, a TLS failure):
  // never a request's content.
  std::fputs("norvak-messages: http: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

struct WebServer::Impl {
  sockaddr_storage address{};
};

std::unique_ptr<WebServer> WebServer::Start(WebApp* app, const ServerOptions& o, std::string* error) {
  std::unique_ptr<WebServer> s(new WebServer);
  s->impl_ = std::make_unique<Impl>();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
  // Both pointers view the same storage. A failed IPv4 parse writes nothing, so the IPv6 attempt
  // starts from zeroed memory.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s->impl_->address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s->impl_->address);
  if (::inet_pton(AF_INET, o.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(o.port));
  } else if (::inet_pton(AF_INET6, o.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(o.port));
    flags |= MHD_USE_IPv6;
  } else {
    *error = "not a numeric address: " + o.address;
    return nullptr;
  }
  // TLS needs both certificate and key; with only one of them the server speaks plain HTTP.
  const bool tls = !o.certPem.empty() && !o.keyPem.empty();
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *error = "this libmicrohttpd has no TLS";
      return nullptr;
    }
    flags |= MHD_USE_TLS;
  }
  // The logger stands first so that it is already in place for errors about later options. Without
  // TLS the certificate entry becomes MHD_OPTION_END, so the list ends there and the entries after
  // it are not read.
  MHD_OptionItem options[] = {
      {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&Log), nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, &s->impl_->address},
      {MHD_OPTION_THREAD_POOL_SIZE, 4, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, 64, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Completed), nullptr},
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(o.certPem.c_str())},
      {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(o.keyPem.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  // The port argument of 0 is unused, since MHD_OPTION_SOCK_ADDR supplies both address and port.
  MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access, app, MHD_OPTION_ARRAY, options,
                                   MHD_OPTION_END);
  if (!d) {
    *error = "cannot listen on " + o.address + " port " + std::to_string(o.port) +
             " (the port may be taken, or the certificate or key not usable)";
    return nullptr;
  }
  s->daemon_ = d;
  // Asks for the port really bound: with o.port 0 the system picks a free one.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  s->port_ = info ? int(info->port) : o.port;
  return s;
}

WebServer::~WebServer() {
  // Stopping waits for the daemon's threads to finish. Until then Access may still use app, so the
  // WebApp must outlive this object.
  if (daemon_) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
}

}  // namespace norvakmessages::web
