// messagestore.cpp - see messagestore.h.
#include "control/media/messagestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "control/dsp/audioformat.h"
#include "control/media/wavwriter.h"

namespace norvakctl {

namespace fs = std::filesystem;

namespace {

// Samples written to the file at a time: one second.
constexpr size_t kBlockSamples = kSamplesPerSecond;
// Largest data chunk a WAV header can describe.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kWavHeaderBytes;
// Suffixes tried for archive names that are taken: "-2" .. "-999".
constexpr int kMaxNameSuffix = 999;
// Port number used for a message found at the path (no known port).
constexpr int kUnknownPort = 0;

// Ownership of message paths in this process: path -> generation of the
// recording that started last on it.
std::mutex gOwnersMutex;
std::map<std::string, uint64_t> gOwners;
uint64_t gLastGeneration = 0;
std::atomic<unsigned> gTempCounter{0};

std::string SysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::string OwnerKey(const std::string& messagePath) {
  fs::path p(messagePath);
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) dir = p.parent_path();
  return (dir / p.filename()).string();
}

// Copies src to a new file dst (which must not exist), keeping src's
// modification time. Removes dst on failure.
bool CopyFile(const std::string& src, const std::string& dst, std::string* error) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = SysError(src);
    return false;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = SysError(dst);
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = SysError(src);
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = SysError(dst);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  struct stat st;
  if (ok && ::fstat(in, &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    *error = SysError(dst);
    ok = false;
  }
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

bool SameContent(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  char ba[1 << 14], bb[1 << 14];
  while (same) {
    ssize_t na = ::read(fa, ba, sizeof ba);
    ssize_t nb = ::read(fb, bb, sizeof bb);
    if (na != nb || na < 0 || std::memcmp(ba, bb, size_t(na)) != 0) same = false;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Whether the file `st` (at `path`) is already one of the archive's files:
// the same inode (hard link), or - for messages that were copied out of the
// archive - a file with the same size, modification time and content.
bool InArchive(const std::string& path, const struct stat& st, const std::string& archiveDir) {
  DIR* dir = ::opendir(archiveDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string candidate = archiveDir + "/" + e->d_name;
    struct stat cs;
    if (::stat(candidate.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) continue;
    if (cs.st_dev == st.st_dev && cs.st_ino == st.st_ino) {
      found = true;
      break;
    }
    if (cs.st_size == st.st_size && cs.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        cs.st_mtim.tv_nsec == st.st_mtim.tv_nsec && SameContent(path, candidate)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// "name.wav" -> "name-<n>.wav" for n >= 2.
std::string WithSuffix(const std::string& name, int n) {
  if (n < 2) return name;
  size_t dot = name.rfind('.');
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// Puts `src` into the archive under `name` (or a suffixed variant): a hard
// link, or a copy across file systems. Sets *stored to the archive path.
bool ArchiveExisting(const std::string& src, const std::string& archiveDir,
                     const std::string& name, std::string* stored, std::string* error) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    std::string dst = archiveDir + "/" + WithSuffix(name, n);
    if (::link(src.c_str(), dst.c_str()) == 0) {
      *stored = dst;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
      *error = SysError("archiving " + src + " as " + dst);
      return false;
    }
    if (::access(dst.c_str(), F_OK) == 0) continue;
    if (CopyFile(src, dst, error)) {
      *stored = dst;
      return true;
    }
    if (errno == EEXIST) continue;
    return false;
  }
  *error = "no free archive name for " + name;
  return false;
}

// Removes temporary links that a killed process left in `dir` for `name`.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  std::string prefix = "." + name + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry.rfind(prefix, 0) != 0 || entry.size() < prefix.size() + 5 ||
        entry.compare(entry.size() - 4, 4, ".tmp") != 0)
      continue;
    long pid = std::strtol(entry.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
      ::unlink((dir + "/" + entry).c_str());
  }
  ::closedir(d);
}

std::string TempName(const std::string& dir, const std::string& name) {
  return dir + "/." + name + "." + std::to_string(::getpid()) + "." +
         std::to_string(gTempCounter.fetch_add(1)) + ".tmp";
}

bool PWriteAll(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::string DefaultArchiveDir(const std::string& messagePath) {
  fs::path p(messagePath);
  return (p.parent_path() / (p.stem().string() + "_arquivo")).string();
}

std::string ArchiveFileName(std::chrono::system_clock::time_point when, int port) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(text) + "_porta" + std::to_string(port) + ".wav";
}

MessageRecorder::MessageRecorder() = default;
MessageRecorder::MessageRecorder(Options options) : options_(options) {}

MessageRecorder::~MessageRecorder() { Finish(); }

bool MessageRecorder::Start(const std::string& messagePath, const std::string& archiveDir,
                            int port, std::chrono::system_clock::time_point now,
                            std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  if (Active()) {
    *error = "a recording is already active on this recorder";
    return false;
  }
  fs::path message(messagePath);
  std::string messageDir = message.parent_path().empty() ? "." : message.parent_path().string();
  std::string messageName = message.filename().string();
  struct stat st;
  if (messageName.empty() || ::stat(messageDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = messagePath + ": the folder does not exist";
    return false;
  }
  std::error_code ec;
  fs::create_directories(archiveDir, ec);
  if (ec || ::stat(archiveDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = archiveDir + ": cannot create the archive folder" + (ec ? ": " + ec.message() : "");
    return false;
  }

  std::lock_guard<std::mutex> lock(gOwnersMutex);
  RemoveStaleTemporaries(messageDir, messageName);

  // A message at the path that the archive does not hold yet goes there
  // first, so that nothing is lost when the path is replaced.
  if (::lstat(messagePath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = messagePath + ": not a regular file";
      return false;
    }
    if (!InArchive(messagePath, st, archiveDir)) {
      auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      std::string stored;
      if (!ArchiveExisting(messagePath, archiveDir, ArchiveFileName(mtime, kUnknownPort),
                           &stored, error))
        return false;
    }
  } else if (errno != ENOENT) {
    *error = SysError(messagePath);
    return false;
  }

  // The recording's own archive file, complete (0 samples) from the start.
  std::string name = ArchiveFileName(now, port);
  int fd = -1;
  std::string archivePath;
  for (int n = 1; n <= kMaxNameSuffix && fd < 0; ++n) {
    archivePath = archiveDir + "/" + WithSuffix(name, n);
    fd = ::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      *error = SysError(archivePath);
      return false;
    }
  }
  if (fd < 0) {
    *error = "no free archive name for " + name;
    return false;
  }
  uint8_t header[kWavHeaderBytes];
  MakeWavHeader(0, kSampleRateHz, header);
  if (!PWriteAll(fd, header, sizeof header, 0) || (options_.syncToDisk && ::fsync(fd) != 0)) {
    *error = SysError(archivePath);
    ::close(fd);
    ::unlink(archivePath.c_str());
    return false;
  }

  // The message path becomes this recording: link under a temporary name,
  // then rename over the path (atomic).
  bool copyMode = false;
  std::string temp = TempName(messageDir, messageName);
  if (::link(archivePath.c_str(), temp.c_str()) != 0) {
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP) {
      copyMode = true;
    } else {
      *error = SysError("linking " + archivePath + " as " + temp);
      ::close(fd);
      ::unlink(archivePath.c_str());
      return false;
    }
  } else if (::rename(temp.c_str(), messagePath.c_str()) != 0) {
    *error = SysError("replacing " + messagePath);
    ::unlink(temp.c_str());
    ::close(fd);
    ::unlink(archivePath.c_str());
    return false;
  }

  fd_ = fd;
  messagePath_ = messagePath;
  archivePath_ = archivePath;
  copyMode_ = copyMode;
  generation_ = ++gLastGeneration;
  gOwners[OwnerKey(messagePath)] = generation_;
  received_ = 0;
  dataBytes_ = 0;
  pending_.clear();
  pending_.reserve(kBlockSamples);
  return true;
}

bool MessageRecorder::Write(std::span<const int16_t> samples) {
  if (!Active()) return false;
  received_ += int64_t(samples.size());
  bool ok = true;
  while (!samples.empty()) {
    size_t take = std::min(samples.size(), kBlockSamples - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == kBlockSamples) {
      ok = WriteBlock(pending_.data(), pending_.size()) && ok;
      pending_.clear();
    }
  }
  return ok;
}

bool MessageRecorder::WriteBlock(const int16_t* samples, size_t count) {
  uint64_t bytes = uint64_t(count) * 2;
  if (dataBytes_ + bytes > kMaxDataBytes) return false;
  bool ok;
  if constexpr (std::endian::native == std::endian::little) {
    ok = PWriteAll(fd_, samples, bytes, off_t(kWavHeaderBytes + dataBytes_));
  } else {
    std::vector<uint8_t> le(bytes);
    for (size_t i = 0; i < count; ++i) {
      le[2 * i] = uint8_t(uint16_t(samples[i]));
      le[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    ok = PWriteAll(fd_, le.data(), bytes, off_t(kWavHeaderBytes + dataBytes_));
  }
  if (!ok) return false;
  dataBytes_ += bytes;
  return UpdateHeader();
}

bool MessageRecorder::UpdateHeader() {
  // Bytes 4..43 (RIFF size .. data size) in one write, after the samples.
  uint8_t header[kWavHeaderBytes];
  MakeWavHeader(uint32_t(dataBytes_), kSampleRateHz, header);
  if (!PWriteAll(fd_, header + 4, kWavHeaderBytes - 4, 4)) return false;
  return !options_.syncToDisk || ::fdatasync(fd_) == 0;
}

bool MessageRecorder::Checkpoint() {
  if (!Active()) return false;
  if (pending_.empty()) return true;
  bool ok = WriteBlock(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool MessageRecorder::Finish(std::string* error) {
  if (!Active()) return true;
  std::string scratch;
  if (!error) error = &scratch;
  bool ok = Checkpoint();
  if (!ok) *error = archivePath_ + ": write failed";
  if (::close(fd_) != 0 && ok) {
    *error = SysError(archivePath_);
    ok = false;
  }
  fd_ = -1;
  if (copyMode_) {
    std::lock_guard<std::mutex> lock(gOwnersMutex);
    auto it = gOwners.find(OwnerKey(messagePath_));
    if (it != gOwners.end() && it->second == generation_) {
      fs::path message(messagePath_);
      std::string dir = message.parent_path().empty() ? "." : message.parent_path().string();
      std::string temp = TempName(dir, message.filename().string());
      std::string copyError;
      if (!CopyFile(archivePath_, temp, &copyError)) {
        *error = copyError;
        ok = false;
      } else if (::rename(temp.c_str(), messagePath_.c_str()) != 0) {
        *error = SysError("replacing " + messagePath_);
        ::unlink(temp.c_str());
        ok = false;
      }
    }
  }
  pending_.clear();
  return ok;
}

int MessageRecorder::ElapsedSeconds() const {
  return static_cast<int>(received_ / kSamplesPerSecond);
}

bool MessageRecorder::OwnsMessagePath() const {
  if (generation_ == 0) return false;
  std::lock_guard<std::mutex> lock(gOwnersMutex);
  auto it = gOwners.find(OwnerKey(messagePath_));
  return it != gOwners.end() && it->second == generation_;
}

}  // namespace norvakctl
