// marks.cpp - see marks.h.
#include "tools/norvak-messages/marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/media/archive.h"
#include "control/media/messagestore.h"

namespace norvakmessages {

namespace {

// A file name of the archive: no folder, no hidden or special name.
bool PlainName(const std::string& name) {
  // Besides paths, this refuses "." and ".." through the leading dot. A zero byte inside the name
  // is refused because c_str() would end there, and the system call would then act on a different,
  // shorter name.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string MarksDir(const std::string& archiveDir) { return archiveDir + "/" + kMarksFolder; }

// The marks' folder only when it is a folder of the archive itself: never
// one reached through a symbolic link, whose files are not marks.
bool MarksDirIsOwn(const std::string& archiveDir) {
  struct stat st{};
  return ::lstat(MarksDir(archiveDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A mark's name is a message's name as the archive names them.
bool MessageName(const std::string& name) {
  std::chrono::system_clock::time_point started;
  int port = 0, sequence = 0;
  // Only the yes or no of the parse matters here; the time, port and sequence it fills in are
  // dropped.
  return PlainName(name) && norvakctl::ParseArchiveFileName(name, &started, &port, &sequence);
}

}  // namespace

std::set<std::string> HeardNames(const std::string& archiveDir) {
  std::set<std::string> names;
  if (!MarksDirIsOwn(archiveDir)) return names;
  DIR* d = ::opendir(MarksDir(archiveDir).c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (MessageName(e->d_name)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

bool IsHeard(const std::string& archiveDir, const std::string& name) {
  struct stat st{};
  // Tests for the one mark directly instead of reading the folder. Only PlainName is asked, not
  // the full name pattern that HeardNames applies.
  return PlainName(name) && MarksDirIsOwn(archiveDir) &&
         ::lstat((MarksDir(archiveDir) + "/" + name).c_str(), &st) == 0;
}

bool MarkHeard(const std::string& archiveDir, const std::string& name, std::string* error) {
  if (!PlainName(name)) {
    if (error) *error = "not a message name: " + name;
    errno = EINVAL;
    return false;
  }
  const std::string dir = MarksDir(archiveDir);
  // EEXIST is the usual case from the second mark on. It also comes back when a file or a link has
  // that name, which is why the folder is checked again below.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    if (error) *error = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!MarksDirIsOwn(archiveDir)) {
    if (error) *error = dir + ": not a folder of the archive (a link, or a file)";
    errno = ENOTDIR;
    return false;
  }
  const std::string mark = dir + "/" + name;
  // Without O_EXCL or O_TRUNC an existing mark simply opens, so marking twice succeeds. O_NOFOLLOW
  // makes the call fail if the mark's own name is a symbolic link.
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = mark + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

size_t CountNew(const std::string& archiveDir, const std::vector<norvakctl::ArchivedMessage>& messages) {
  // The folder is read once, and each message then costs only a lookup in the set.
  const std::set<std::string> heard = HeardNames(archiveDir);
  size_t n = 0;
  for (const auto& m : messages) n += heard.count(m.name) ? 0 : 1;
  return n;
}

size_t PruneMarks(const std::string& archiveDir, const std::vector<norvakctl::ArchivedMessage>& messages) {
  std::set<std::string> present;
  for (const auto& m : messages) present.insert(m.name);
  size_t removed = 0;
  // HeardNames has finished reading the folder before the first unlink. An empty list removes all
  // the marks it returned, so pass only a listing that succeeded.
  for (const std::string& name : HeardNames(archiveDir))
    if (!present.count(name) && ::unlink((MarksDir(archiveDir) + "/" + name).c_str()) == 0) ++removed;
  return removed;
}

bool DeleteMessage(const std::string& archiveDir, const std::string& name, std::string* error) {
  if (!PlainName(name)) {
    if (error) *error = "not a message name: " + name;
    errno = EINVAL;
    return false;
  }
  const std::string path = archiveDir + "/" + name;
  struct stat st{};
  // Yields 0 for a regular file or a link, EISDIR for anything else, or lstat's own errno. Keeping
  // it in e lets errno be set again after the error text is built.
  int e = ::lstat(path.c_str(), &st) != 0 ? errno : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? 0 : EISDIR;
  if (e != 0) {
    if (error) *error = path + ": " + (e == EISDIR ? "not a message file" : std::strerror(e));
    errno = e;
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    e = errno;
    if (error) *error = path + ": " + std::strerror(e);
    errno = e;
    return false;
  }
  // The mark goes last, so a message that could not be removed keeps it. A mark left behind here
  // is removed by the next PruneMarks.
  if (MarksDirIsOwn(archiveDir)) ::unlink((MarksDir(archiveDir) + "/" + name).c_str());
  return true;
}

}  // namespace norvakmessages
