/*
 * Turns 16-bit samples into a mono 8 kHz WAV and puts it at an absolute path, where an existing
 * file has to pass ownership, link and header checks before it is replaced. CheckSavePath only
 * examines the path. SaveHeardFile calls it first, builds the whole file in memory, writes that to
 * a temporary file in the target's directory, and gives it the final name once it is complete. A
 * free name is taken by link; a taken one is checked again and then replaced by rename. Failures
 * return false, with the text in *why when that is not null.
 */
#include "control/linesim/heardfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace linesim {
namespace {

// "/a/b.wav" gives "/a"; "/b.wav" gives "/", as the slash at position 0 is itself the directory.
std::string DirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// An existing entry that may be replaced: a regular WAV file of the user's
// with one link.  Read through O_NOFOLLOW, so a link is never followed.
bool ReplaceableWav(const std::string& path, std::string* why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The checks below use the
  // descriptor, so they all judge the same file even if the name is changed meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(why, "save " + path + ": is a symbolic link; it is left alone");
    return Fail(why, "save " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  char head[12] = {};
  const bool statted = ::fstat(fd, &st) == 0;
  const ssize_t n = statted && S_ISREG(st.st_mode) ? ::pread(fd, head, sizeof head, 0) : -1;
  ::close(fd);
  if (!statted || !S_ISREG(st.st_mode))
    return Fail(why, "save " + path + ": exists and is not a regular file; it is left alone");
  if (st.st_uid != ::geteuid())
    return Fail(why, "save " + path + ": belongs to uid " + std::to_string(st.st_uid) + "; it is left alone");
  if (st.st_nlink != 1) return Fail(why, "save " + path + ": has other hard links; it is left alone");
  // A WAV, or the start of one that was cut short (a saving interrupted).
  const bool wav = n >= 4 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
                   (n < static_cast<ssize_t>(sizeof head) || std::memcmp(head + 8, "WAVE", 4) == 0);
  // An empty file has n = 0 and is refused. Eight bytes starting with RIFF pass, since WAVE is
  // compared only when all 12 bytes were read.
  if (!wav)
    return Fail(why, "save " + path + ": exists and is not a WAV file; it is left alone (only a WAV is replaced)");
  return true;
}

// Low byte first, as RIFF needs on any host: 16000 (0x3E80) in 4 bytes becomes 80 3E 00 00.
void Le(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

bool CheckSavePath(const std::string& p, std::string* why) {
  if (p.empty() || p.front() != '/') return Fail(why, "save must be an absolute path");
  if (p.back() == '/') return Fail(why, "save " + p + ": names a directory");
  const std::string dir = DirOf(p);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(why, "save directory " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(why, "save directory " + dir + ": not a directory");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Fail(why, "save directory " + dir + ": " + std::strerror(errno));
  // lstat sees a link itself, even a dangling one, which stat would report as ENOENT and so as a
  // free name.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Fail(why, "save " + p + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(why, "save " + p + ": is a symbolic link; it is left alone");
  if (S_ISDIR(st.st_mode)) return Fail(why, "save " + p + ": is a directory");
  return ReplaceableWav(p, why);
}

bool SaveHeardFile(const std::string& path, std::span<const std::int16_t> samples, std::string* why) {
  if (!CheckSavePath(path, why)) return false;
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<unsigned char> bytes;
  bytes.reserve(44 + dataBytes);
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes of the 44-byte header: 8000 samples give 16000
  // data bytes, 16036 here and a file of 16044.
  Le(bytes, 36 + dataBytes, 4);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Le(bytes, 16, 4);
  Le(bytes, 1, 2);      // PCM
  Le(bytes, 1, 2);      // mono
  Le(bytes, 8000, 4);   // Hz
  Le(bytes, 16000, 4);  // bytes a second
  Le(bytes, 2, 2);      // bytes a frame
  Le(bytes, 16, 2);     // bits a sample
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  Le(bytes, dataBytes, 4);
  for (std::int16_t s : samples) Le(bytes, static_cast<std::uint16_t>(s), 2);

  static std::atomic<unsigned> serial{0};
  // The pid separates processes and the serial separates calls within one. Staying in the target's
  // directory keeps link and rename on one file system.
  const std::string temp = DirOf(path) + "/.heard." + std::to_string(::getpid()) + "." +
                           std::to_string(serial.fetch_add(1)) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(why, "save " + path + ": cannot create a file beside it: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close and unlink, which may change errno.
      const std::string err = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(why, "save " + path + ": " + err);
    }
    // A write may take only part of the bytes; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was held back, so it is checked before the file gets its
  // final name.
  if (::close(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.c_str());
    return Fail(why, "save " + path + ": " + err);
  }
  // Nothing there: link(2) creates the name or fails, never replaces.
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
    // With the temporary name gone the file has one link, as ReplaceableWav requires when a later
    // save replaces it.
    return true;
  }
  if (errno != EEXIST) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.c_str());
    return Fail(why, "save " + path + ": " + err);
  }
  // Something is there: replaced only when it is a WAV of the user's.
  if (!CheckSavePath(path, why) || ::rename(temp.c_str(), path.c_str()) != 0) {
    // A refusing CheckSavePath has already filled *why; the text here is for a failed rename.
    if (why && why->empty()) *why = "save " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename used up the temporary name, so nothing is left to unlink.
  return true;
}

}  // namespace linesim
