// The control's side of the line channel: a listening Unix stream socket,
// served by one poll-based thread, that turns requests into calls on a
// LineBackend and sends each call's events back to the client that placed
// it.  Requests that may take time (CALL and CHECK open the caller's file)
// run on a few worker threads, so the serving thread answers every other
// client meanwhile; a connection's later requests wait for its pending one,
// so replies keep the order of the requests.  No Qt; see PROTOCOL.md for the
// protocol and the socket's place.
#pragma once

#include <cstddef>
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

// Limits of a server; the defaults are those of the control.
struct LineServerOptions {
  // A connection with no call in progress, no request pending and nothing
  // received for this long is closed (0: never).
  int idleTimeoutMs = 60000;
  // Connections served at once; one more is refused ("too many clients").
  std::size_t maxClients = 64;
  // Threads that run CALL and CHECK requests (opening the caller's file).
  int workers = 4;
};

// Who serves the channel at socketPath now, from the advisory lock file that
// a serving server holds: "process <pid> (<executable>)", or empty when
// nobody holds it or the holder is not known.
std::string LineServerHolder(const std::string& socketPath);

// The default place under a temporary directory (tmpBase: /tmp):
// tmpBase/norvak-$UID/line.sock.
std::string TmpSocketPath(const std::string& tmpBase = "/tmp");

// Where a client finds the server whose default place is defaultPath (as
// DefaultSocketPath() gives it): defaultPath itself, unless it is the place
// under tmpBase and nobody listens there; then the newest of the fallback
// folders (see StartLineServerOrFallback) that is this user's, private and
// served; else defaultPath.
std::string ClientSocketPath(const std::string& defaultPath, const std::string& tmpBase = "/tmp");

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
// BoardCount and EndCall from its serving thread, PlaceCall, CheckCall and
// PortCount also from its worker threads (several at once, for different
// requests).
std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string socketPath,
                                            std::string* error);
std::unique_ptr<LineServer> StartLineServer(LineBackend& backend, std::string socketPath,
                                            const LineServerOptions& options, std::string* error);

// As StartLineServer; but when socketPath is the default place under tmpBase
// (TmpSocketPath) and its folder is unfit (another user's - who made it
// first -, a symbolic link, open to group or others), that folder is left
// alone and the server serves in a fresh private folder
// tmpBase/norvak-$UID-XXXXXX (mkdtemp), which it removes when it stops;
// *notice (may be null) then says why and where.  Clients find the folder
// by ClientSocketPath.
std::unique_ptr<LineServer> StartLineServerOrFallback(LineBackend& backend, const std::string& socketPath,
                                                      const std::string& tmpBase, const LineServerOptions& options,
                                                      std::string* notice, std::string* error);

}  // namespace linesim
