// server.h - the HTTP server of the messages' web page, on libmicrohttpd.
//
// What it does:
//   Listens on one address and port (HTTPS with the user's certificate and
//   key, or plain HTTP), hands every complete request to a WebApp and sends
//   its answer, files from their descriptor (sendfile where it can).
//
// How it works:
//   libmicrohttpd's own polling thread and a pool of 4 worker threads.
//   Bounded: 64 connections at once, 16 from one address, 32 KiB of memory
//   per connection (a request line and headers beyond it get 431 or 414 from
//   libmicrohttpd), a body of at most WebApp::kMaxBodyBytes kept (the rest
//   read and dropped; the request gets 413), 16 query arguments, and 60 s
//   without traffic closes a connection.
//
// Thread-safety: Start and the destructor from one thread; the WebApp is
// called from the server's threads.
#pragma once

#include <memory>
#include <string>

namespace norvakmessages::web {

class WebApp;

struct ServerOptions {
  std::string address = "127.0.0.1";  ///< IPv4 or IPv6 numeric address
  int port = 8765;                     ///< 0: any free port (Port() tells)
  std::string certPem, keyPem;         ///< both set: HTTPS
};

class WebServer {
 public:
  static std::unique_ptr<WebServer> Start(WebApp* app, const ServerOptions& options, std::string* error);
  ~WebServer();
  int Port() const { return port_; }

 private:
  WebServer() = default;
  struct Impl;
  void* daemon_ = nullptr;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvakmessages::web
