// login.cpp - see login.h.
#include "tools/norvak-messages/web/login.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "tools/norvak-messages/web/http.h"

namespace norvakmessages::web {

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", the last two being where MakeDirs
// stops its recursion.
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folders down to path's, made 0700 where missing.
bool MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return true;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeDirs(Dir(dir))) return false;
  // EEXIST counts as success because another process may make the folder between the stat and this
  // call.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// The allowed set leaves out ':', '#' and newlines, so a valid name cannot split a line of the
// password file or turn it into a comment.
bool ValidUserName(const std::string& user) {
  if (user.empty() || user.size() > 32) return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashPassword(const std::string& password, std::string* error) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The count of 0 selects the default cost, and the null random bytes make libcrypt fetch its own
  // from the system.
  if (!::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) {
    if (error) *error = std::string("no salt: ") + std::strerror(errno);
    return {};
  }
  // crypt_data is tens of kilobytes, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(password.c_str(), salt, data.get());
  // On failure crypt_r may return a string starting with '*' instead of null, hence the test for
  // '$'. The result is copied before the memset, as it points into data.
  std::string out = hash && hash[0] == '$' ? hash : "";
  std::memset(data.get(), 0, sizeof *data);
  if (out.empty() && error) *error = "the password could not be hashed";
  return out;
}

bool CheckPassword(const std::string& password, const std::string& hash) {
  if (hash.size() < 4 || hash[0] != '$') return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash also serves as the setting: crypt_r takes the method, cost and salt from its
  // start, so the right password reproduces the whole string.
  const char* result = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  const bool same = result && result[0] == '$' && SameSecret(result, hash);
  std::memset(data.get(), 0, sizeof *data);
  return same;
}

bool ReadPasswordFile(const std::string& path, std::map<std::string, std::string>* users, std::string* error) {
  users->clear();
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a file";
    return false;
  }
  // The mask 077 covers all group and other bits: 0600 and 0400 pass, 0640 leaves 040 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    *error = path + ": others may read or write it (it must be the user's own, mode 0600)";
    return false;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, size_t(n));
    if (text.size() > (1 << 20)) break;
  }
  ::close(fd);
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    const std::string user = line.substr(0, colon);
    const std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
    // One bad line rejects the whole file and empties users, so a caller does not work with half a
    // list. If a name occurs twice, the later line wins.
    if (!ValidUserName(user) || hash.size() < 4 || hash[0] != '$' || hash.find(':') != std::string::npos) {
      *error = path + ": line " + std::to_string(number) + " is not USER:HASH";
      users->clear();
      return false;
    }
    (*users)[user] = hash;
  }
  return true;
}

bool WritePassword(const std::string& path, const std::string& user, const std::string& hash, std::string* error) {
  std::map<std::string, std::string> users;
  struct stat st{};
  // lstat also finds a dangling link, which ReadPasswordFile then refuses. An existing file that
  // cannot be read stops the write, so the other users' entries are not lost.
  if (::lstat(path.c_str(), &st) == 0 && !ReadPasswordFile(path, &users, error)) return false;
  users[user] = hash;
  if (!MakeDirs(Dir(path))) {
    *error = Dir(path) + ": " + std::strerror(errno);
    return false;
  }
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  // O_EXCL refuses a temporary file that already exists. It lies in the same folder as the target
  // because rename cannot cross file systems.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = temp + ": " + std::strerror(errno);
    return false;
  }
  std::string text = "# norvak-messages serve: USER:HASH, written by norvak-messages passwd\n";
  // The file is rebuilt from the map, so users come out in name order and comment lines of the old
  // file are not carried over.
  for (const auto& [name, h] : users) text += name + ":" + h + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // The data is flushed before the rename, so a crash does not leave the new name on unwritten
  // contents. fsync stands first so that it runs even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

std::optional<Session> Sessions::Start(const std::string& user, Clock::time_point now) {
  Session s;
  s.id = RandomHex(32);
  s.token = RandomHex(32);
  // Checked before any other session is dropped, so a failure here leaves the table as it was.
  if (s.id.empty() || s.token.empty()) return std::nullopt;
  s.user = user;
  s.started = s.lastUsed = now;
  // Ended ones first, then the least recently used while there are too many.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = (now - it->second.lastUsed >= kIdle || now - it->second.started >= kLongest) ? sessions_.erase(it)
                                                                                      : std::next(it);
  // Runs until 63 are left, so the new session makes 64 at most.
  while (sessions_.size() >= kMost) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[s.id] = s;
  return s;
}

std::optional<Session> Sessions::Find(const std::string& id, Clock::time_point now) {
  if (id.empty()) return std::nullopt;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Use moves lastUsed but not started: a session begun at 09:00 ends by 21:00 however busy it is.
  // The caller gets a copy, so changing it does not change the table.
  if (now - it->second.lastUsed >= kIdle || now - it->second.started >= kLongest) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second;
}

void Sessions::End(const std::string& id) { sessions_.erase(id); }

// Failures are stored in time order, so expired ones are at the front. After failures at minutes
// 0, 1, 2, 3 and 4, a call at minute 10 returns 5 minutes; at minute 15 the first one drops out
// and the result is zero.
Clock::duration LoginLimit::Blocked(const std::string& address, Clock::time_point now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return Clock::duration::zero();
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return Clock::duration::zero();
  }
  if (times.size() < size_t(kFailures)) return Clock::duration::zero();
  return times.front() + kWindow - now;
}

void LoginLimit::Failed(const std::string& address, Clock::time_point now) {
  // Only a new address needs room; one already known adds to its own list without pushing another
  // out.
  if (failures_.size() >= kAddresses && !failures_.count(address)) {
    // Forget the address whose last failure is the oldest.
    auto oldest = failures_.begin();
    // An empty list is preferred, and testing for it first keeps back() from being called on one.
    for (auto it = failures_.begin(); it != failures_.end(); ++it)
      if (it->second.empty() || (!oldest->second.empty() && it->second.back() < oldest->second.back())) oldest = it;
    failures_.erase(oldest);
  }
  auto& times = failures_[address];
  times.push_back(now);
  while (times.size() > size_t(kFailures)) times.pop_front();
}

void LoginLimit::Succeeded(const std::string& address) { failures_.erase(address); }

}  // namespace norvakmessages::web
