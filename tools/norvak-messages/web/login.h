// login.h - who may see the messages' web page: the password file, the
// sessions, and the limit on failed logins.
//
// What it does:
//   - The password file: lines "USER:HASH", the hash a salted yescrypt one
//     ("$y$...") from libcrypt (crypt_gensalt, crypt_r), written by
//     `norvak-messages passwd USER` with mode 0600 and read only when it is
//     the user's own and no one else may read or write it.
//   - Sessions: a random id (the cookie) and a random token (for every
//     request that changes something: the form's token must match the
//     session's), both 32 bytes from getrandom; a session ends after 30
//     minutes unused, 12 hours after the login at most, or at logout.
//   - Failed logins: 5 failures from one address within 15 minutes block
//     the next logins from it until the oldest of them is 15 minutes old;
//     no password is checked while blocked.
//
// How it works:
//   Times come from the caller (the server's clock), so the tests move them.
//   A password is checked against a hash even for an unknown user, so the
//   answer takes as long. Nothing here writes a password anywhere.
//
// Thread-safety: PasswordFile functions are free; Sessions and LoginLimit
// are not thread-safe (the web page holds them under its lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace norvakmessages::web {

using Clock = std::chrono::steady_clock;

/// A user name of the password file: 1 to 32 of [A-Za-z0-9._-].
bool ValidUserName(const std::string& user);

/// A salted slow hash of the password ("$y$..."); empty with *error on failure.
std::string HashPassword(const std::string& password, std::string* error);

/// Whether the password matches the hash (crypt_r, compared in constant time).
bool CheckPassword(const std::string& password, const std::string& hash);

/// Reads the password file into users (name -> hash). False with *error
/// when it cannot be read, is not the user's own, may be read or written by
/// others (mode not 0600 or stricter), or has a malformed line.
bool ReadPasswordFile(const std::string& path, std::map<std::string, std::string>* users, std::string* error);

/// Sets user's hash in the file (made with mode 0600, its folder 0700 when
/// missing; the other users' lines kept), written beside and renamed over.
bool WritePassword(const std::string& path, const std::string& user, const std::string& hash, std::string* error);

struct Session {
  std::string id;     ///< the cookie's value
  std::string token;  ///< the token that forms must carry
  std::string user;
  Clock::time_point started;
  Clock::time_point lastUsed;
};

class Sessions {
 public:
  static constexpr std::chrono::minutes kIdle{30};
  static constexpr std::chrono::hours kLongest{12};
  static constexpr size_t kMost = 64;  ///< the oldest ends when a new one would pass this

  /// A new session for user; nullopt when no random id could be had.
  std::optional<Session> Start(const std::string& user, Clock::time_point now);
  /// The session of that id, still alive (its last use set to now).
  std::optional<Session> Find(const std::string& id, Clock::time_point now);
  void End(const std::string& id);
  size_t Count() const { return sessions_.size(); }

 private:
  std::map<std::string, Session> sessions_;
};

class LoginLimit {
 public:
  static constexpr int kFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr size_t kAddresses = 4096;  ///< addresses remembered at most

  /// Zero when a login from the address may be tried; else how long to wait.
  Clock::duration Blocked(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace norvakmessages::web
