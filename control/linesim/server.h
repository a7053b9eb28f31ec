// The control's side of the line channel: a listening Unix stream socket,
// served by one poll-based thread, that turns requests into calls on a
// LineBackend and sends each call's events back to the client that placed
// it.  No Qt; see PROTOCOL.md for the protocol and the socket's place.
#pragma once

#include <memory>
#include <string>

#include "control/linesim/backend.h"

namespace linesim {

// Environment variable that names the socket path, overriding the default.
inline constexpr const char* kSocketEnv = "NORVAK_LINE_SOCKET";

// The socket path that clients and the server use when none is given:
// $NORVAK_LINE_SOCKET if set and not empty; else
// $XDG_RUNTIME_DIR/norvak/line.sock when XDG_RUNTIME_DIR is an absolute
// path; else /tmp/norvak-$UID/line.sock.
std::string DefaultSocketPath();

// Makes sure that the directory of a socket path is fit to hold it: created
// with mode 0700 when missing (only its last component), otherwise it must
// be a real directory (not a symbolic link), owned by the effective user
// and not writable by group or others.
bool PrepareSocketDirectory(const std::string& socketPath, std::string* error);

class LineServer {
 public:
  virtual ~LineServer() = default;
  virtual const std::string& SocketPath() const = 0;
  // Stops serving: ends the calls placed through this server (EndCall),
  // closes every connection, removes the socket.  Idempotent; the
  // destructor calls it.
  virtual void Stop() = 0;
};

// Starts serving on socketPath (empty: DefaultSocketPath()).  A socket file
// already at the path is replaced only when nobody listens on it; anything
// else at the path is left alone and the start fails.  The socket gets mode
// 0600.  On failure returns null and explains in *error (may be null).
// The backend must outlive the server; the server calls PortCount,
// BoardCount, PlaceCall and EndCall from its own thread only.
std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string socketPath,
                                            std::string* error);

}  // namespace linesim
