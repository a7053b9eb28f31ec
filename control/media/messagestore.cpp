// messagestore.cpp - see messagestore.h.
#include "control/media/messagestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "control/dsp/audioformat.h"
#include "control/media/filecopy.h"

namespace norvakctl {

namespace fs = std::filesystem;

namespace {

// Samples written to the files at a time: one second.
constexpr size_t kBlockSamples = kSamplesPerSecond;
// Largest data chunk a WAV header can describe (with room for the strings).
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 4096;
// Suffixes tried for archive names that are taken: "-2" .. "-999".
constexpr int kMaxNameSuffix = 999;
// The software string of the control's recordings.
constexpr const char* kSoftware = "norvak";

// Together with the process id this keeps the temporary names of recorders in one process apart.
std::atomic<unsigned> gTempCounter{0};

// Message paths in use in this process: key -> owner.
std::mutex gPathsMutex;
// The pointers are weak, so an owner lives only as long as some recorder holds it; Start() fills
// an expired slot again.
std::map<std::string, std::weak_ptr<MessageRecorder::PathOwner>> gPaths;
// One counter serves every path, so an owner created anew never sees a number that an older
// recorder still holds.
uint64_t gLastGeneration = 0;  // under gPathsMutex

// Archive files being recorded. Never destroyed: the recording writer's
// thread may still apply a retention while the process exits.
struct ActiveFiles {
  std::mutex mu;
  std::set<std::string> paths;
};
ActiveFiles& ActiveRecordings() {
  static ActiveFiles* active = new ActiveFiles;
  return *active;
}

// Message folders already cleaned of temporaries left by killed processes.
std::mutex gCleanedMutex;
// Entries are folder plus message name, so two messages in one folder are each cleaned for once.
std::set<std::string> gCleaned;

// The default is read at the call, so a caller that does other work first must save errno and pass
// it, as Start() does.
std::string SysError(const std::string& what, int err = errno) {
  return what + ": " + std::strerror(err);
}

// Only the folder is resolved, so "./m.wav" and "m.wav" share a key. The last part stays as
// written, because it is the name itself that a recording replaces. If the folder cannot be
// resolved, its text is used.
std::string OwnerKey(const std::string& messagePath) {
  fs::path p(messagePath);
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) dir = p.parent_path();
  return (dir / p.filename()).string();
}

std::string DirOf(const std::string& path) {
  fs::path p(path);
  return p.parent_path().empty() ? std::string(".") : p.parent_path().string();
}

// Copies src to a new file dst (which must not exist), keeping src's
// modification time. Removes dst on failure.
bool CopyFile(const std::string& src, const std::string& dst, std::string* error) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = SysError(src);
    return false;
  }
  // O_EXCL makes the create fail on a name already in use, and this return does not unlink dst,
  // since that file is not this call's.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = SysError(dst);
    ::close(in);
    return false;
  }
  bool ok = CopyFileBytes(in, src, out, dst, error);
  struct stat st;
  if (ok && ::fstat(in, &st) == 0) {
    // A failure to set the times is not counted as a failed copy.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  // Some file systems report a write error only at close, so a failing close makes the copy fail
  // too.
  if (::close(out) != 0 && ok) {
    *error = SysError(dst);
    ok = false;
  }
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

// A file that cannot be opened or read counts as different, so in doubt the caller makes another
// copy.
bool SameContent(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  // Per thread, so that concurrent comparisons do not share buffers and 32 KiB stay off the stack.
  static thread_local char ba[1 << 14], bb[1 << 14];
  while (same) {
    ssize_t na = ::read(fa, ba, sizeof ba);
    ssize_t nb = ::read(fb, bb, sizeof bb);
    // The negative count is ruled out before memcmp, where it would turn into a huge size. Equal
    // counts of zero end the loop with `same` still true.
    if (na != nb || na < 0 || std::memcmp(ba, bb, size_t(na)) != 0) same = false;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Whether the message file at `path` is already in the archive: its title
// names an archive file of the same content. One file is read, however
// large the archive is.
bool AlreadyArchived(const std::string& path, const struct stat& st, const std::string& archiveDir) {
  MessageTags tags;
  if (!ReadMessageTags(path, &tags)) return false;
  const std::string& name = tags.archiveName;
  // The title is text from the file, so it is accepted only as a plain file name; the candidate is
  // then an entry of the archive folder itself.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::string candidate = archiveDir + "/" + name;
  struct stat cs;
  // Comparing sizes first spares reading both files when they cannot match.
  if (::stat(candidate.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) || cs.st_size != st.st_size) return false;
  return SameContent(path, candidate);
}

// "name.wav" -> "name-<n>.wav" for n >= 2.
std::string WithSuffix(const std::string& name, int n) {
  // "a.wav" with 3 gives "a-3.wav". The name must contain a dot, as names from ArchiveFileName()
  // do; without one, substr would throw.
  if (n < 2) return name;
  size_t dot = name.rfind('.');
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// Copies `src` into the archive under `name` (or a suffixed variant).
bool ArchiveExisting(const std::string& src, const std::string& archiveDir, const std::string& name,
                     std::string* error) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    std::string dst = archiveDir + "/" + WithSuffix(name, n);
    // Only a shortcut past names in use; the exclusive create in CopyFile() decides.
    if (::access(dst.c_str(), F_OK) == 0) continue;
    std::string why;
    if (CopyFile(src, dst, &why)) return true;
    // Something else took the name after the check above, so the next suffix is tried.
    if (errno == EEXIST) continue;
    *error = "archiving the previous message: " + why;
    return false;
  }
  *error = "no free archive name for " + name;
  return false;
}

// Removes temporaries that a killed process left in `dir` for `name`; once
// per folder and process.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(gCleanedMutex);
    // Noted before the scan, so a folder that cannot be opened is not tried again either.
    if (!gCleaned.insert(dir + "/" + name).second) return;
  }
  std::string prefix = "." + name + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    // The length check asks for at least one character between the prefix and ".tmp".
    if (entry.rfind(prefix, 0) != 0 || entry.size() < prefix.size() + 5 ||
        entry.compare(entry.size() - 4, 4, ".tmp") != 0)
      continue;
    // The process id follows the prefix as TempName() writes it: ".m.wav.1234.0.tmp" gives 1234.
    long pid = std::strtol(entry.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's process, keeps the file. Zero and negative ids are excluded because kill()
    // would take them as process groups.
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) ::unlink((dir + "/" + entry).c_str());
  }
  ::closedir(d);
}

// The file lies in the message's own folder so that rename() stays within one file system and
// replaces the message in one step. The layout must match what RemoveStaleTemporaries() looks for.
std::string TempName(const std::string& dir, const std::string& name) {
  return dir + "/." + name + "." + std::to_string(::getpid()) + "." +
         std::to_string(gTempCounter.fetch_add(1)) + ".tmp";
}

// Local time with its UTC offset, so the moment stays clear when clocks change or the file moves
// to another zone.
std::string DateString(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}

// Only these errors lead Start() to write the message in place. Others, such as a full disk, make
// it fail before the existing message is touched.
bool RefusesNewFiles(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

// The process-wide state of one message path: which recording owns it, and
// a lock that orders the writes of the message file with a later recording
// taking the path over.
struct MessageRecorder::PathOwner {
  std::mutex mu;
  // The number of the latest recording that took the path over; a recorder owns the path while
  // this equals its own generation_.
  uint64_t generation = 0;
};

// One WAV file written with libsndfile.
struct MessageRecorder::Output {
  std::string path;
  SNDFILE* sf = nullptr;
  bool closed = false;

  // Closes without reporting errors; Close() is the way to learn of them.
  ~Output() {
    if (sf) sf_close(sf);
  }

  // Takes fd (also on failure) and writes the header with the strings.
  bool Open(int fd, const std::string& title, int port, const std::string& date, std::string* error) {
    SF_INFO info{};
    info.samplerate = kSampleRateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_TRUE hands the descriptor to libsndfile, so sf_close also closes it.
    sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf) {
      *error = path + ": " + sf_strerror(nullptr);
      ::close(fd);
      return false;
    }
    std::string comment = "port=" + std::to_string(port);
    // The strings are set before any audio is written, so that they go into the header.
    // ReadMessageTags() reads them back, and AlreadyArchived() relies on the title.
    if (sf_set_string(sf, SF_STR_TITLE, title.c_str()) != 0 ||
        sf_set_string(sf, SF_STR_COMMENT, comment.c_str()) != 0 ||
        sf_set_string(sf, SF_STR_DATE, date.c_str()) != 0 ||
        sf_set_string(sf, SF_STR_SOFTWARE, kSoftware) != 0) {
      *error = path + ": " + sf_strerror(sf);
      return false;
    }
    // The header (with the strings) is rewritten after every write.
    sf_command(sf, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    // Writes the header at once, so the file is a readable WAV before the first block, and a write
    // problem shows at the start.
    if (sf_command(sf, SFC_UPDATE_HEADER_NOW, nullptr, 0) != 0 || sf_error(sf) != SF_ERR_NO_ERROR) {
      *error = path + ": " + sf_strerror(sf);
      return false;
    }
    return true;
  }

  bool Write(const int16_t* samples, size_t count, bool sync, std::string* error) {
    // Cleared so that an errno left by an earlier call is not reported as the reason.
    errno = 0;
    if (sf_write_short(sf, samples, sf_count_t(count)) != sf_count_t(count) ||
        sf_error(sf) != SF_ERR_NO_ERROR) {
      // The system's reason where there is one ("No space left on device").
      int e = errno;
      *error = path + ": " + (e != 0 ? std::strerror(e) : sf_strerror(sf));
      return false;
    }
    if (sync) sf_write_sync(sf);
    return true;
  }

  bool Close(std::string* error) {
    if (!sf) return true;
    int e = sf_error(sf);
    // The text is copied before sf_close, after which the handle can no longer be asked.
    std::string text = e != SF_ERR_NO_ERROR ? sf_strerror(sf) : "";
    int c = sf_close(sf);
    // Makes a second Close() and the destructor do nothing.
    sf = nullptr;
    if (e != SF_ERR_NO_ERROR || c != 0) {
      *error = path + ": " + (text.empty() ? sf_error_number(c) : text);
      return false;
    }
    return true;
  }
};

// "/x/gravacao.wav" gives "/x/gravacao_arquivo".
std::string DefaultArchiveDir(const std::string& messagePath) {
  fs::path p(messagePath);
  return (p.parent_path() / (p.stem().string() + "_arquivo")).string();
}

// The name resolves whole seconds only, so two recordings on one port within a second get the same
// name; callers add a suffix through WithSuffix().
std::string ArchiveFileName(std::chrono::system_clock::time_point when, int port) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(text) + "_porta" + std::to_string(port) + ".wav";
}

bool ParseArchiveFileName(const std::string& name, std::chrono::system_clock::time_point* when,
                          int* port, int* sequence) {
  int y, mo, d, h, mi, s, n = 0;
  // %n stores how far the scan got and is not counted, hence 7. For
  // "2024-05-01_12-00-00_porta3-2.wav" n is 26 and the rest is "-2.wav". *port may be written even
  // when the name is refused, *when only on success.
  if (std::sscanf(name.c_str(), "%4d-%2d-%2d_%2d-%2d-%2d_porta%d%n", &y, &mo, &d, &h, &mi, &s, port, &n) != 7 ||
      name.size() < 19 || name[4] != '-' || name[10] != '_' || *port < 0)
    return false;
  std::string rest = name.substr(size_t(n));
  int suffix = 1;
  if (rest != ".wav") {
    int m = 0;
    // A suffix starts at 2, as WithSuffix() makes it, so "-1.wav" is refused.
    if (std::sscanf(rest.c_str(), "-%d%n", &suffix, &m) != 1 || suffix < 2 || rest.substr(size_t(m)) != ".wav")
      return false;
  }
  if (sequence) *sequence = suffix;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether daylight saving time applied on that date; a fixed 0 would shift
  // summer recordings by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return false;
  *when = std::chrono::system_clock::from_time_t(t);
  return true;
}

// *tags is replaced only if libsndfile opens the file; strings the file lacks become empty.
bool ReadMessageTags(const std::string& path, MessageTags* tags) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return false;
  // The text belongs to the open file, so it is copied before sf_close.
  auto get = [&](int which) {
    const char* s = sf_get_string(sf, which);
    return s ? std::string(s) : std::string();
  };
  *tags = MessageTags{};
  tags->archiveName = get(SF_STR_TITLE);
  tags->date = get(SF_STR_DATE);
  tags->software = get(SF_STR_SOFTWARE);
  std::string comment = get(SF_STR_COMMENT);
  if (comment.rfind("port=", 0) == 0) {
    char* end = nullptr;
    long p = std::strtol(comment.c_str() + 5, &end, 10);
    // Needs at least one digit and a value of 0 to 32767; "port=12" gives 12, while "port=" keeps
    // the default.
    if (end != comment.c_str() + 5 && p >= 0 && p <= 32767) tags->port = int(p);
  }
  sf_close(sf);
  return true;
}

// Returns a copy, so the caller works without the lock; recordings that start later are not in it.
std::set<std::string> ActiveArchiveFiles() {
  std::lock_guard<std::mutex> lock(ActiveRecordings().mu);
  return ActiveRecordings().paths;
}

MessageRecorder::MessageRecorder() = default;
MessageRecorder::MessageRecorder(Options options) : options_(options) {}

// Ends a recording still running, writing its pending samples; errors are dropped here, so call
// Finish() to see them.
MessageRecorder::~MessageRecorder() { Finish(); }

// Works in stages: check the folders, archive the previous message, create the archive file,
// create the message file, take the path over. The recorder's members are set only after all of
// them succeed, so a failed Start() leaves it inactive and usable again.
bool MessageRecorder::Start(const std::string& messagePath, const std::string& archiveDir, int port,
                            std::chrono::system_clock::time_point now, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  if (Active()) {
    *error = "a recording is already active on this recorder";
    return false;
  }
  fs::path message(messagePath);
  const std::string messageDir = DirOf(messagePath);
  const std::string messageName = message.filename().string();
  struct stat st;
  // A path ending in "/" has no file name and is refused here as well.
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
  RemoveStaleTemporaries(messageDir, messageName);

  // A message at the path that the archive does not hold yet goes there
  // first, so that nothing is lost when the path is replaced.
  bool messageExists = false;
  // lstat looks at the name itself, so a symbolic link is refused as not regular instead of being
  // followed.
  if (::lstat(messagePath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = messagePath + ": is a folder, not a file";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = messagePath + ": not a regular file";
      return false;
    }
    messageExists = true;
    if (!AlreadyArchived(messagePath, st, archiveDir)) {
      auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      // The name takes the time of the message's last modification, with kUnknownPort in place of
      // a port.
      if (!ArchiveExisting(messagePath, archiveDir, ArchiveFileName(mtime, kUnknownPort), error))
        return false;
    }
  } else if (errno != ENOENT) {
    *error = SysError(messagePath);
    return false;
  }

  // The recording's own archive file.
  const std::string name = ArchiveFileName(now, port);
  int fd = -1;
  std::string archivePath;
  for (int n = 1; n <= kMaxNameSuffix && fd < 0; ++n) {
    archivePath = archiveDir + "/" + WithSuffix(name, n);
    // The exclusive create claims the name, also against other processes. The third recording on a
    // port within one second ends up with "-3".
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
  // Taken from the final path, suffix included, and stored in both files; the next Start() finds
  // the archived copy by it.
  const std::string title = fs::path(archivePath).filename().string();
  const std::string date = DateString(now);
  auto archive = std::make_unique<Output>();
  archive->path = archivePath;
  if (!archive->Open(fd, title, port, date, error)) {
    archive.reset();
    ::unlink(archivePath.c_str());
    return false;
  }
  // Every failure from here on must call this, or an empty recording would stay in the archive.
  // The file is closed before it is unlinked.
  auto dropArchive = [&] {
    archive.reset();
    ::unlink(archivePath.c_str());
  };

  // The message file: a new file renamed over the path, or - where the
  // folder refuses new files - the message file itself, written in place.
  auto messageOut = std::make_unique<Output>();
  bool inPlace = false;
  std::string temp = TempName(messageDir, messageName);
  int mfd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (mfd < 0) {
    // Saved because later calls may change errno.
    int err = errno;
    if (!RefusesNewFiles(err)) {
      *error = SysError(messagePath + ": cannot create the message file", err);
      dropArchive();
      return false;
    }
    // With no existing message there is nothing to write in place.
    if (!messageExists) {
      *error = SysError(messageDir + ": cannot create " + messageName, err);
      dropArchive();
      return false;
    }
    // Opened without truncating: the old content goes only under the path's lock below. O_NOFOLLOW
    // refuses a link that appeared since the lstat.
    mfd = ::open(messagePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (mfd < 0) {
      *error = SysError(messagePath + ": the folder refuses new files and the message cannot be written", errno);
      dropArchive();
      return false;
    }
    inPlace = true;
    messageOut->path = messagePath;
  } else {
    messageOut->path = temp;
  }

  // Take the path over: from here on this recording owns it.
  std::shared_ptr<PathOwner> owner;
  uint64_t generation;
  {
    // Released before the path's own lock is taken, so a slow write on one path does not hold up a
    // Start() on another.
    std::lock_guard<std::mutex> lock(gPathsMutex);
    auto& slot = gPaths[OwnerKey(messagePath)];
    owner = slot.lock();
    if (!owner) {
      owner = std::make_shared<PathOwner>();
      slot = owner;
    }
    generation = ++gLastGeneration;
  }
  {
    // An earlier recording on this path writes its message blocks under the same lock: it either
    // finishes its block before the change or sees the new generation after it.
    std::lock_guard<std::mutex> lock(owner->mu);
    bool ok;
    if (inPlace) {
      ok = ::ftruncate(mfd, 0) == 0;
      if (!ok) {
        *error = SysError(messagePath);
        ::close(mfd);
      } else {
        ok = messageOut->Open(mfd, title, port, date, error);
      }
    } else {
      ok = messageOut->Open(mfd, title, port, date, error);
      // Renamed only once the header is written, so a reader of the path finds either the old
      // message or a valid new WAV.
      if (ok && ::rename(temp.c_str(), messagePath.c_str()) != 0) {
        *error = SysError("replacing " + messagePath);
        ok = false;
      }
      if (!ok) ::unlink(temp.c_str());
    }
    if (!ok) {
      dropArchive();
      return false;
    }
    // Set last, so a Start() that fails above leaves the earlier recording as owner.
    owner->generation = generation;
  }
  // Later error texts then name the message and not the temporary.
  if (!inPlace) messageOut->path = messagePath;

  archive_ = std::move(archive);
  message_ = std::move(messageOut);
  owner_ = std::move(owner);
  generation_ = generation;
  messagePath_ = messagePath;
  archivePath_ = archivePath;
  inPlace_ = inPlace;
  received_ = 0;
  dataBytes_ = 0;
  lastError_.clear();
  writeFailed_ = false;
  pending_.clear();
  pending_.reserve(kBlockSamples);
  {
    std::lock_guard<std::mutex> lock(ActiveRecordings().mu);
    // Listed by its path text exactly as built from archiveDir, so a comparison needs the folder
    // spelled the same way.
    ActiveRecordings().paths.insert(archivePath_);
  }
  return true;
}

bool MessageRecorder::Write(std::span<const int16_t> samples) {
  if (!Active()) return false;
  // Counted before the failure check, so ElapsedSeconds() keeps running even when nothing more can
  // be stored.
  received_ += int64_t(samples.size());
  if (writeFailed_) return false;
  while (!samples.empty()) {
    // With 7900 samples pending and 160 arriving, 100 complete the block, which is written, and 60
    // wait for the next.
    size_t take = std::min(samples.size(), kBlockSamples - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == kBlockSamples) {
      const bool ok = WriteBlock(pending_.data(), pending_.size());
      // Cleared whether or not the write succeeded; a failed block is not tried again.
      pending_.clear();
      if (!ok) return false;
    }
  }
  return true;
}

bool MessageRecorder::WriteBlock(const int16_t* samples, size_t count) {
  if (writeFailed_) return false;
  writeFailed_ = true;  // until both files took the block
  uint64_t bytes = uint64_t(count) * 2;
  // At 16000 bytes a second the limit is reached after about 74.5 hours. The flag set above stays
  // set, so this and each later failure return ends the writing for good.
  if (dataBytes_ + bytes > kMaxDataBytes) {
    lastError_ = archivePath_ + ": the recording reached the largest size a WAV file can hold";
    return false;
  }
  // The archive first: it must be whole whatever happens to the message.
  if (!archive_->Write(samples, count, options_.syncToDisk, &lastError_)) return false;
  dataBytes_ += bytes;
  if (message_) {
    std::lock_guard<std::mutex> lock(owner_->mu);
    // Checked under the lock, so the path cannot change hands between the check and the write.
    // Losing it is no error: the archive goes on alone.
    if (owner_->generation != generation_) {
      // A later recording took the path over: its file is the message now.
      std::string ignored;
      message_->Close(&ignored);
      message_.reset();
    } else if (!message_->Write(samples, count, options_.syncToDisk, &lastError_)) {
      return false;
    }
  }
  writeFailed_ = false;
  return true;
}

// Writes a block that is not yet full, so the files hold everything received so far; later blocks
// are counted from this point.
bool MessageRecorder::Checkpoint() {
  if (!Active()) return false;
  if (pending_.empty()) return true;
  bool ok = WriteBlock(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool MessageRecorder::Finish(std::string* error) {
  // Finishing twice, or without a recording, succeeds and does nothing, which the destructor
  // relies on.
  if (!Active()) return true;
  std::string scratch;
  if (!error) error = &scratch;
  bool ok = Checkpoint();
  if (!ok) *error = lastError_;
  std::string why;
  // Close() stands first in the condition so that it runs even after an earlier error; only the
  // first error is reported.
  if (!archive_->Close(&why) && ok) {
    *error = why;
    ok = false;
  }
  if (message_) {
    // Closing can still write to the file, so it is ordered with a recording taking the path over.
    std::lock_guard<std::mutex> lock(owner_->mu);
    if (!message_->Close(&why) && ok) {
      *error = why;
      ok = false;
    }
  }
  Close();
  if (!ok) lastError_ = *error;
  return ok;
}

// Leaves owner_, generation_ and received_ as they are, so OwnsMessagePath() and ElapsedSeconds()
// still answer for the recording that ended.
void MessageRecorder::Close() {
  {
    std::lock_guard<std::mutex> lock(ActiveRecordings().mu);
    ActiveRecordings().paths.erase(archivePath_);
  }
  archive_.reset();
  message_.reset();
  pending_.clear();
}

// Whole seconds, rounded down: 15999 samples give 1.
int MessageRecorder::ElapsedSeconds() const { return static_cast<int>(received_ / kSamplesPerSecond); }

// False before the first successful Start(). After Finish() it stays true until a later recording
// takes the path.
bool MessageRecorder::OwnsMessagePath() const {
  if (!owner_) return false;
  std::lock_guard<std::mutex> lock(owner_->mu);
  return owner_->generation == generation_;
}

}  // namespace norvakctl
