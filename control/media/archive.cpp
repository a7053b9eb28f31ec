// archive.cpp - see archive.h.
#include "control/media/archive.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "control/media/messagestore.h"

namespace norvakctl {

namespace {

// Decides which directory holds a message's archive, lists the archived messages there and deletes
// those beyond the retention limits. ResolveArchiveDir turns the configured text into a path, with
// the environment read through a helper that treats unset and empty alike. ApplyRetention works on
// the list from ListArchive and relies on its newest-first order to count how many messages to
// keep. No state is kept between calls, so the directory is read afresh each time.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A relative XDG_DATA_HOME is ignored like an empty one, so the result is an absolute path
// whenever HOME is.
std::string DataHome() {
  std::string d = Env("XDG_DATA_HOME");
  if (d.empty() || d[0] != '/') d = Env("HOME") + "/.local/share";
  return d;
}

// "/a/b.wav" gives "/a", "/b.wav" gives "/" and "b.wav" gives ".".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Cuts only the last extension: "/a/b.v2.wav" gives "b.v2". A leading dot starts no extension, so
// ".b" stays whole.
std::string StemOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Newest first: start time, then the sequence in the second, then the name.
bool Newer(const ArchivedMessage& a, const ArchivedMessage& b) {
  return std::tie(a.started, a.sequence, a.name) > std::tie(b.started, b.sequence, b.name);
}

}  // namespace

// Expands only at the start of the value and only up to a slash or the end: "~/x" is expanded,
// while "~bob/x" and "$XDG_DATA_HOMES/x" come back unchanged.
std::string ExpandArchiveSetting(const std::string& value) {
  if (value == "~" || value.rfind("~/", 0) == 0) return Env("HOME") + value.substr(1);
  for (const char* var : {"${XDG_DATA_HOME}", "$XDG_DATA_HOME"}) {
    size_t n = std::strlen(var);
    if (value.compare(0, n, var) == 0 && (value.size() == n || value[n] == '/'))
      return DataHome() + value.substr(n);
  }
  return value;
}

std::string ResolveArchiveDir(const std::string& recordText, const std::string& setting,
                              const std::string& messagePath, bool installed) {
  std::string dir = ExpandArchiveSetting(recordText.empty() ? setting : recordText);
  if (dir.empty())
    return installed ? DataHome() + "/pelmora/" + StemOf(messagePath) + "_arquivo"
                     : DefaultArchiveDir(messagePath);
  // A relative directory counts from the message's folder, not the working directory: "old" for
  // "/m/a.wav" gives "/m/old".
  if (dir[0] != '/') dir = FolderOf(messagePath) + "/" + dir;
  return dir;
}

bool ListArchive(const std::string& archiveDir, std::vector<ArchivedMessage>* messages,
                 std::string* error) {
  messages->clear();
  DIR* d = ::opendir(archiveDir.c_str());
  if (!d) {
    if (error) *error = archiveDir + ": " + std::strerror(errno);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    ArchivedMessage m;
    m.name = e->d_name;
    // Names that do not parse as archive names are left out, which also keeps ApplyRetention from
    // deleting other files in the directory.
    if (m.name[0] == '.' || !ParseArchiveFileName(m.name, &m.started, &m.port, &m.sequence)) continue;
    m.path = archiveDir + "/" + m.name;
    messages->push_back(std::move(m));
  }
  ::closedir(d);
  std::sort(messages->begin(), messages->end(), Newer);
  return true;
}

std::vector<std::string> ApplyRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                        std::chrono::system_clock::time_point now, std::string* error) {
  std::vector<std::string> removed;
  if (policy.KeepsEverything()) return removed;
  std::vector<ArchivedMessage> all;
  if (!ListArchive(archiveDir, &all, error)) return removed;
  const std::set<std::string> active = ActiveArchiveFiles();
  const auto oldest = now - std::chrono::hours(24) * policy.keepDays;
  for (size_t i = 0; i < all.size(); ++i) {
    const ArchivedMessage& m = all[i];
    // i is the place in the newest-first list: with keepMessages 3, places 0 to 2 stay. A limit of
    // 0 is off.
    bool tooMany = policy.keepMessages > 0 && i >= size_t(policy.keepMessages);
    bool tooOld = policy.keepDays > 0 && m.started < oldest;
    if (!tooMany && !tooOld) continue;
    // Active files stay even beyond the limits, though they still take up a place in the count.
    if (active.count(m.path)) continue;
    // A file that is already gone counts as removed. Any other failure is noted and the loop goes
    // on, so error holds the last one.
    if (::unlink(m.path.c_str()) == 0 || errno == ENOENT) {
      removed.push_back(m.path);
    } else if (error) {
      *error = m.path + ": " + std::strerror(errno);
    }
  }
  return removed;
}

}  // namespace norvakctl
