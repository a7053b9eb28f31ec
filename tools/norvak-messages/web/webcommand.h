// webcommand.h - norvak-messages serve and passwd: the messages on a web page.
//
// What it does:
//   `serve` serves the archive's messages on a small web page (webapp.h)
//   over HTTP on loopback, or over HTTPS on another address the user names,
//   behind a login; `passwd USER` sets a user's password in the page's
//   password file (passwords.h), reading it without echo.
//
// How it works:
//   The archive is found as the rest of the tool finds it (FindArchive); the
//   options are those of the tool (--archive, --message) and the server's
//   own (--listen, --cert, --key, --passwd-file). The server runs until
//   SIGINT or SIGTERM.
//
// Thread-safety: a tool's command; call from the main thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace norvakmessages::web {

/// The default port on loopback.
inline constexpr int kDefaultPort = 8765;

/// Whether the command line names `serve` or `passwd` (its first word that
/// is not an option or an option's value).
bool IsWebCommand(const std::vector<std::string>& args);

/// Runs `serve` or `passwd`; the exit status of messages.h.
int RunWebCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// The password file when --passwd-file is not given:
/// $XDG_CONFIG_HOME/pelmora/norvak-messages.passwd (~/.config/pelmora/...).
std::string DefaultPasswordFile();

}  // namespace norvakmessages::web
