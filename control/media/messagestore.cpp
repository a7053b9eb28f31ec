// messagestore.cpp - see messagestore.h.
#include "control/media/messagestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "control/dsp/audioformat.h"
#include "control/media/archive.h"
#include "control/media/caller.h"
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
// The longest archive folder written into a header (IARL): the header, with
// its strings, stays inside the first page that readers look at.
constexpr size_t kMaxArchiveDirTag = 1024;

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

// Whether the n bytes of a at offA are those of b at offB.
bool SameRange(int a, off_t offA, int b, off_t offB, uint64_t n) {
  static thread_local char ba[1 << 14], bb[1 << 14];
  while (n > 0) {
    const size_t want = size_t(std::min<uint64_t>(n, sizeof ba));
    if (::pread(a, ba, want, offA) != ssize_t(want) || ::pread(b, bb, want, offB) != ssize_t(want) ||
        std::memcmp(ba, bb, want) != 0)
      return false;
    offA += off_t(want);
    offB += off_t(want);
    n -= want;
  }
  return true;
}

// Whether the archive file holds the recording in the message file as far
// as the message goes: the same header but for the sizes, and the message's
// samples at its start (the archive takes every block first, so a kill can
// leave it one block ahead of the message).
bool HoldsRecording(const std::string& archived, const std::string& message) {
  int fa = ::open(archived.c_str(), O_RDONLY | O_CLOEXEC);
  int fm = ::open(message.c_str(), O_RDONLY | O_CLOEXEC);
  RecordingLayout la, lm;
  bool holds = fa >= 0 && fm >= 0 && ReadRecordingLayout(fa, &la) && ReadRecordingLayout(fm, &lm) &&
               la.dataOffset == lm.dataOffset && lm.dataOffset <= 4096 && lm.dataBytes <= la.dataBytes &&
               lm.dataOffset + lm.dataBytes == lm.fileBytes && la.dataOffset + la.dataBytes <= la.fileBytes;
  if (holds) {
    uint8_t ha[4096], hm[4096];
    const size_t n = size_t(lm.dataOffset);
    holds = ::pread(fa, ha, n, 0) == ssize_t(n) && ::pread(fm, hm, n, 0) == ssize_t(n);
    for (uint8_t* h : {ha, hm}) {  // the sizes aside
      if (!holds) break;
      std::memset(h + 4, 0, 4);
      std::memset(h + n - 4, 0, 4);
    }
    holds = holds && std::memcmp(ha, hm, n) == 0 &&
            SameRange(fa, off_t(n), fm, off_t(n), lm.dataBytes);
  }
  if (fa >= 0) ::close(fa);
  if (fm >= 0) ::close(fm);
  return holds;
}

// Whether the message file at `path` needs no copy in the archive, decided
// from the message alone, however large the archive is: its title names an
// archive file that holds it (the same bytes, or the same recording counted
// further), or it is a recording of the control into this very archive
// folder (its IARL) whose archive file is gone - archived once and removed
// since, by the user or by retention: a message that was deleted from the
// archive is not brought back. A recording made into another folder (or
// one that does not say where) is copied, as any other message. Files that
// a kill left with a header that does not count them (the message, its
// archive file) get their sizes first.
// Whether the recording in the file at `path` says (IARL) that it was
// recorded into the folder archiveDir (the same folder, however spelt).
bool RecordedInto(const std::string& path, const std::string& archiveDir) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  RecordingLayout layout;
  const bool read = ReadRecordingLayout(fd, &layout);
  ::close(fd);
  if (!read || layout.archiveDir.empty()) return false;
  if (layout.archiveDir == archiveDir) return true;
  struct stat a, b;
  return ::stat(layout.archiveDir.c_str(), &a) == 0 && ::stat(archiveDir.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool AlreadyArchived(const std::string& path, const std::string& archiveDir) {
  MessageTags tags;
  RepairRecording(path);
  struct stat ms;
  if (::stat(path.c_str(), &ms) != 0 || !ReadMessageTags(path, &tags)) return false;
  const std::string& name = tags.archiveName;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::string candidate = archiveDir + "/" + name;
  struct stat cs;
  if (::stat(candidate.c_str(), &cs) != 0) {
    std::chrono::system_clock::time_point when;
    int port = 0;
    return errno == ENOENT && tags.software.rfind(kSoftware, 0) == 0 && tags.port >= 0 &&
           ParseArchiveFileName(name, &when, &port) && port == tags.port &&
           RecordedInto(path, archiveDir);
  }
  if (!S_ISREG(cs.st_mode)) return false;
  RepairRecording(candidate);
  if (::stat(candidate.c_str(), &cs) != 0) return false;
  if (cs.st_size == ms.st_size && SameContent(path, candidate)) return true;
  return HoldsRecording(candidate, path);
}

// An archive file name (ParseArchiveFileName() takes it) as the n-th in its
// second: "..._portaP[-k][_instance].wav" -> "..._portaP-n[_instance].wav"
// for n >= 2; the name itself for n = 1.
std::string WithSuffix(const std::string& name, int n) {
  if (n < 2) return name;
  size_t at = name.find("_porta", 19);
  if (at == std::string::npos) return name;
  at += 6;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
  size_t end = at;
  if (end < name.size() && name[end] == '-')
    for (++end; end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]));) ++end;
  return name.substr(0, at) + "-" + std::to_string(n) + name.substr(end);
}

// The name under which a message found at the path is archived: the one
// its own strings give when it is a recording of the control (its title is
// an archive name whose port is its "port=N" and whose instance is its
// ISRC), so that name and strings agree; otherwise port 0 at the file's
// modification time without an instance - unknown in both.
std::string FoundMessageName(const std::string& path, const struct stat& st) {
  MessageTags tags;
  std::chrono::system_clock::time_point when;
  int port = -1;
  std::string instance;
  if (ReadMessageTags(path, &tags) && tags.software.rfind(kSoftware, 0) == 0 &&
      tags.archiveName.find('/') == std::string::npos &&
      ParseArchiveFileName(tags.archiveName, &when, &port, nullptr, &instance) && port == tags.port &&
      instance == tags.instance)
    return tags.archiveName;
  return ArchiveFileName(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec), kUnknownPort);
}

// Copies `src` into the archive under `name` (or a suffixed variant).
bool ArchiveExisting(const std::string& src, const std::string& archiveDir, const std::string& name,
                     std::string* error) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    std::string dst = archiveDir + "/" + WithSuffix(name, n);
    if (::access(dst.c_str(), F_OK) == 0) continue;
    std::string why;
    if (CopyFile(src, dst, &why)) {
      NoteArchiveFile(dst);
      return true;
    }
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

// The comment of a recording: "port=N", then " caller=TEXT" with the bytes
// that would end or split a word (space, '%', '=', '"', backslash) written %XX.
std::string MakeComment(int port, const std::string& caller) {
  std::string comment = "port=" + std::to_string(port);
  if (caller.empty()) return comment;
  comment += " caller=";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : caller) {
    if (c <= ' ' || c == '%' || c == '=' || c == '"' || c == '\\' || c == 0x7F) {
      comment.push_back('%');
      comment.push_back(hex[c >> 4]);
      comment.push_back(hex[c & 15]);
    } else {
      comment.push_back(char(c));
    }
  }
  return comment;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The caller of a comment's "caller=" word, decoded and made text again
// (the file is outside input too); empty when there is none.
std::string CommentCaller(const std::string& comment) {
  size_t pos = comment.find(' ');
  while (pos != std::string::npos) {
    const size_t start = pos + 1;
    const size_t end = comment.find(' ', start);
    const std::string word = comment.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (word.rfind("caller=", 0) == 0) {
      std::string raw;
      for (size_t i = 7; i < word.size(); ++i) {
        int hi, lo;
        if (word[i] == '%' && i + 2 < word.size() && (hi = HexDigit(word[i + 1])) >= 0 &&
            (lo = HexDigit(word[i + 2])) >= 0) {
          raw.push_back(char(hi * 16 + lo));
          i += 2;
        } else {
          raw.push_back(word[i]);
        }
      }
      return CallerText(raw);
    }
    pos = end;
  }
  return {};
}

// Only these errors lead Start() to write the message in place. Others, such as a full disk, make
// it fail before the existing message is touched.
bool RefusesNewFiles(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool WriteAll(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
void Set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The sizes of a recording's header for dataBytes of samples.
void SetRecordingHeaderSizes(std::vector<uint8_t>* header, uint64_t dataBytes) {
  Set32(header->data() + 4, uint32_t(header->size() - 8 + dataBytes));
  Set32(header->data() + header->size() - 4, uint32_t(dataBytes));
}

// The header of a recording: RIFF, "fmt " (16-bit PCM mono, 8 kHz), "LIST"
// "INFO" with the strings (title, comment, date, software, archival location,
// source: the instance;
// each ended by a zero and padded to an even size), "data". The sizes say 0 samples; the
// RIFF size counts the whole header from the first byte on.
std::vector<uint8_t> MakeRecordingHeader(const std::string& title, const std::string& comment,
                                         const std::string& date, const std::string& software,
                                         const std::string& archiveDir, const std::string& instance) {
  std::vector<uint8_t> info;
  for (const auto& [id, text] : {std::pair<const char*, const std::string&>{"INAM", title},
                                 {"ICMT", comment}, {"ICRD", date}, {"ISFT", software},
                                 {"IARL", archiveDir}, {"ISRC", instance}}) {
    if (std::strcmp(id, "IARL") == 0 && (text.empty() || text.size() > kMaxArchiveDirTag)) continue;
    if (std::strcmp(id, "ISRC") == 0 && text.empty()) continue;
    std::string value = text;
    value.push_back('\0');
    if (value.size() % 2) value.push_back('\0');
    info.insert(info.end(), id, id + 4);
    Put32(&info, uint32_t(value.size()));
    info.insert(info.end(), value.begin(), value.end());
  }
  std::vector<uint8_t> h;
  for (char c : std::string("RIFF")) h.push_back(uint8_t(c));
  Put32(&h, 0);
  for (char c : std::string("WAVEfmt ")) h.push_back(uint8_t(c));
  Put32(&h, 16);
  Put16(&h, 1);  // PCM
  Put16(&h, 1);  // mono
  Put32(&h, uint32_t(kSampleRateHz));
  Put32(&h, uint32_t(kSampleRateHz) * 2);
  Put16(&h, 2);
  Put16(&h, 16);
  for (char c : std::string("LIST")) h.push_back(uint8_t(c));
  Put32(&h, uint32_t(4 + info.size()));
  for (char c : std::string("INFO")) h.push_back(uint8_t(c));
  h.insert(h.end(), info.begin(), info.end());
  for (char c : std::string("data")) h.push_back(uint8_t(c));
  Put32(&h, 0);
  SetRecordingHeaderSizes(&h, 0);
  return h;
}

}  // namespace

bool ReadRecordingLayout(int fd, RecordingLayout* layout) {
  *layout = RecordingLayout{};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint8_t buf[4096];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 12 || std::memcmp(buf, "RIFF", 4) != 0 || std::memcmp(buf + 8, "WAVE", 4) != 0) return false;
  layout->fileBytes = uint64_t(st.st_size);
  layout->riffBytes = Get32(buf + 4);
  bool pcm16Mono = false;
  for (size_t pos = 12; pos + 8 <= size_t(n);) {
    const uint8_t* c = buf + pos;
    const uint32_t size = Get32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && pos + 8 + 16 <= size_t(n)) {
      pcm16Mono = Get16(c + 8) == 1 && Get16(c + 10) == 1 && Get16(c + 22) == 16;
    } else if (std::memcmp(c, "LIST", 4) == 0 && size >= 4 && pos + 8 + size <= size_t(n) &&
               std::memcmp(c + 8, "INFO", 4) == 0) {
      for (size_t q = pos + 12; q + 8 <= pos + 8 + size;) {
        const uint32_t len = Get32(buf + q + 4);
        if (q + 8 + len > pos + 8 + size) break;
        const char* text = reinterpret_cast<const char*>(buf + q + 8);
        if (std::memcmp(buf + q, "ISFT", 4) == 0)
          layout->software.assign(text, strnlen(text, len));
        else if (std::memcmp(buf + q, "IARL", 4) == 0)
          layout->archiveDir.assign(text, strnlen(text, len));
        else if (std::memcmp(buf + q, "ISRC", 4) == 0)
          layout->instance.assign(text, strnlen(text, len));
        q += 8 + len + (len & 1);
      }
    } else if (std::memcmp(c, "data", 4) == 0) {
      layout->dataOffset = pos + 8;
      layout->dataBytes = size;
      return pcm16Mono;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

bool RepairRecording(const std::string& path, bool* repaired) {
  if (repaired) *repaired = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  RecordingLayout l;
  bool ok = ReadRecordingLayout(fd, &l) && l.software.rfind(kSoftware, 0) == 0 && l.fileBytes >= l.dataOffset;
  if (ok && !l.SizesMatchLength()) {
    const uint64_t data = std::min<uint64_t>((l.fileBytes - l.dataOffset) & ~uint64_t(1), kMaxDataBytes);
    uint8_t riff[4], size[4];
    Set32(riff, uint32_t(l.dataOffset - 8 + data));
    Set32(size, uint32_t(data));
    struct stat st;
    ok = ::fstat(fd, &st) == 0 && ::ftruncate(fd, off_t(l.dataOffset + data)) == 0 &&
         WriteAll(fd, riff, 4, 4) && WriteAll(fd, size, 4, off_t(l.dataOffset - 4));
    if (ok) {  // the file keeps its times (a message found at the path is named after them)
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(fd, times);
    }
    if (ok && repaired) *repaired = true;
  }
  ::close(fd);
  return ok;
}

namespace {

}  // namespace

// The process-wide state of one message path: which recording owns it, and
// a lock that orders the writes of the message file with a later recording
// taking the path over.
struct MessageRecorder::PathOwner {
  std::mutex mu;
  uint64_t generation = 0;
  // The owning recording is still writing the file (device, inode) that it
  // put at the path.
  bool recording = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// Whether the file at the message path (st) is the one that a recording of
// this process is still writing: its archive file holds all of it and will
// hold the rest, so it needs no copy (and is not read while it grows).
bool BeingRecorded(const std::string& messagePath, const struct stat& st) {
  std::shared_ptr<MessageRecorder::PathOwner> owner;
  {
    std::lock_guard<std::mutex> lock(gPathsMutex);
    auto it = gPaths.find(OwnerKey(messagePath));
    if (it == gPaths.end() || !(owner = it->second.lock())) return false;
  }
  std::lock_guard<std::mutex> lock(owner->mu);
  return owner->recording && owner->dev == st.st_dev && owner->ino == st.st_ino;
}

}  // namespace

// One WAV file of a recording, written with the file's own descriptor: a
// header that holds the strings and the sizes, then the samples. Append()
// writes a block after what the header counts; Commit() then counts it (one
// write of the whole header, in the first page of the file). A failed
// Append() takes its partial block back off the file, and Rollback() the
// appended block that was not committed, so that the file always ends where
// its header says.
struct MessageRecorder::Output {
  std::string path;
  int fd = -1;
  std::vector<uint8_t> header;
  uint64_t dataBytes = 0;     // counted by the header
  uint64_t appendedBytes = 0; // after them, not counted yet

  ~Output() {
    if (fd >= 0) ::close(fd);
  }

  // Takes fd (also on failure) and writes the header with the strings.
  bool Open(int takenFd, const std::string& title, const std::string& comment, const std::string& date,
            const std::string& archiveDir, const std::string& instance, std::string* error) {
    fd = takenFd;
    header = MakeRecordingHeader(title, comment, date, kSoftware, archiveDir, instance);
    if (!WriteAll(fd, header.data(), header.size(), 0) || ::ftruncate(fd, off_t(header.size())) != 0) {
      *error = SysError(path);
      return false;
    }
    return true;
  }

  bool Append(const int16_t* samples, size_t count, std::string* error) {
    const void* data = samples;  // little-endian, as WAV keeps them
    std::vector<uint8_t> swapped;
    if constexpr (std::endian::native != std::endian::little) {
      swapped.resize(count * 2);
      for (size_t i = 0; i < count; ++i) {
        swapped[2 * i] = uint8_t(uint16_t(samples[i]));
        swapped[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
      }
      data = swapped.data();
    }
    if (!WriteAll(fd, data, count * 2, off_t(header.size() + dataBytes))) {
      *error = SysError(path);
      ::ftruncate(fd, off_t(header.size() + dataBytes));
      return false;
    }
    appendedBytes = count * 2;
    return true;
  }

  bool Commit(bool sync, std::string* error) {
    SetRecordingHeaderSizes(&header, dataBytes + appendedBytes);
    if (!WriteAll(fd, header.data(), header.size(), 0)) {
      *error = SysError(path);
      SetRecordingHeaderSizes(&header, dataBytes);
      Rollback();
      return false;
    }
    dataBytes += appendedBytes;
    appendedBytes = 0;
    if (sync && ::fdatasync(fd) != 0) {
      *error = SysError(path);
      return false;
    }
    return true;
  }

  // Takes the last committed block of `bytes` back off the file.
  void Uncommit(uint64_t bytes) {
    dataBytes -= std::min(bytes, dataBytes);
    SetRecordingHeaderSizes(&header, dataBytes);
    WriteAll(fd, header.data(), header.size(), 0);
    ::ftruncate(fd, off_t(header.size() + dataBytes));
  }

  void Rollback() {
    if (appendedBytes == 0) return;
    appendedBytes = 0;
    ::ftruncate(fd, off_t(header.size() + dataBytes));
  }

  bool Close(std::string* error) {
    if (fd < 0) return true;
    int c = ::close(fd);
    fd = -1;
    if (c != 0) {
      *error = SysError(path);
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

bool IsInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '.') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string ArchiveFileName(std::chrono::system_clock::time_point when, int port, const std::string& instance,
                            int sequence) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  std::string name = std::string(text) + "_porta" + std::to_string(port);
  if (sequence >= 2) name += "-" + std::to_string(sequence);
  if (!instance.empty()) name += "_" + instance;
  return name + ".wav";
}

bool ParseArchiveFileName(const std::string& name, std::chrono::system_clock::time_point* when,
                          int* port, int* sequence, std::string* instance) {
  int y, mo, d, h, mi, s, n = 0;
  if (std::sscanf(name.c_str(), "%4d-%2d-%2d_%2d-%2d-%2d_porta%d%n", &y, &mo, &d, &h, &mi, &s, port, &n) != 7 ||
      name.size() < 19 || name[4] != '-' || name[10] != '_' || *port < 0)
    return false;
  std::string rest = name.substr(size_t(n));
  if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, ".wav") != 0) return false;
  rest.resize(rest.size() - 4);  // "[-k][_instance]"
  int suffix = 1;
  if (!rest.empty() && rest[0] == '-') {
    size_t m = 1;
    while (m < rest.size() && std::isdigit(static_cast<unsigned char>(rest[m]))) ++m;
    if (m == 1 || m > 10 || (suffix = std::atoi(rest.substr(1, m - 1).c_str())) < 2) return false;
    rest = rest.substr(m);
  }
  std::string who;
  if (!rest.empty()) {
    if (rest[0] != '_' || !IsInstanceName(rest.substr(1))) return false;
    who = rest.substr(1);
  }
  if (sequence) *sequence = suffix;
  if (instance) *instance = who;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return false;
  *when = std::chrono::system_clock::from_time_t(t);
  return true;
}

bool ReadMessageTags(const std::string& path, MessageTags* tags) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return false;
  auto get = [&](int which) {
    const char* s = sf_get_string(sf, which);
    return s ? std::string(s) : std::string();
  };
  *tags = MessageTags{};
  tags->archiveName = get(SF_STR_TITLE);
  tags->date = get(SF_STR_DATE);
  tags->software = get(SF_STR_SOFTWARE);
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {  // ISRC: libsndfile has no string for it
    RecordingLayout layout;
    if (ReadRecordingLayout(fd, &layout)) tags->instance = layout.instance;
    ::close(fd);
  }
  std::string comment = get(SF_STR_COMMENT);
  if (comment.rfind("port=", 0) == 0) {
    char* end = nullptr;
    long p = std::strtol(comment.c_str() + 5, &end, 10);
    if (end != comment.c_str() + 5 && p >= 0 && p <= 32767) tags->port = int(p);
    tags->caller = CommentCaller(comment);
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

bool MessageRecorder::Start(const std::string& messagePath, const std::string& archiveDir, int port,
                            std::chrono::system_clock::time_point now, std::string* error) {
  return Start(messagePath, archiveDir, port, std::string(), now, error);
}

bool MessageRecorder::Start(const std::string& messagePath, const std::string& archiveDir, int port,
                            const std::string& rawCaller, std::chrono::system_clock::time_point now,
                            std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  if (Active()) {
    *error = "a recording is already active on this recorder";
    return false;
  }
  if (!options_.instance.empty() && !IsInstanceName(options_.instance)) {
    *error = "\"" + options_.instance + "\": not an instance name (1 to 32 of A-Z a-z 0-9 . _ -, no leading dot)";
    return false;
  }
  fs::path message(messagePath);
  const std::string messageDir = DirOf(messagePath);
  const std::string messageName = message.filename().string();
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
  RemoveStaleTemporaries(messageDir, messageName);

  // A message at the path that the archive does not hold yet goes there
  // first, so that nothing is lost when the path is replaced.
  bool messageExists = false;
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
    if (!BeingRecorded(messagePath, st) && !AlreadyArchived(messagePath, archiveDir)) {
      if (!ArchiveExisting(messagePath, archiveDir, FoundMessageName(messagePath, st), error))
        return false;
    }
  } else if (errno != ENOENT) {
    *error = SysError(messagePath);
    return false;
  }

  // The recording's own archive file.
  const std::string name = ArchiveFileName(now, port, options_.instance);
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
  NoteArchiveFile(archivePath);
  const std::string title = fs::path(archivePath).filename().string();
  const std::string date = DateString(now);
  const std::string caller = CallerText(rawCaller);
  const std::string comment = MakeComment(port, caller);
  auto archive = std::make_unique<Output>();
  archive->path = archivePath;
  if (!archive->Open(fd, title, comment, date, archiveDir, options_.instance, error)) {
    archive.reset();
    ::unlink(archivePath.c_str());
    return false;
  }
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
    int err = errno;
    if (!RefusesNewFiles(err)) {
      *error = SysError(messagePath + ": cannot create the message file", err);
      dropArchive();
      return false;
    }
    if (!messageExists) {
      *error = SysError(messageDir + ": cannot create " + messageName, err);
      dropArchive();
      return false;
    }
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
    std::lock_guard<std::mutex> lock(owner->mu);
    bool ok;
    if (inPlace) {
      ok = ::ftruncate(mfd, 0) == 0;
      if (!ok) {
        *error = SysError(messagePath);
        ::close(mfd);
      } else {
        ok = messageOut->Open(mfd, title, comment, date, archiveDir, options_.instance, error);
      }
    } else {
      ok = messageOut->Open(mfd, title, comment, date, archiveDir, options_.instance, error);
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
    owner->generation = generation;
    struct stat written;
    owner->recording = ::fstat(messageOut->fd, &written) == 0;
    owner->dev = written.st_dev;
    owner->ino = written.st_ino;
  }
  if (!inPlace) messageOut->path = messagePath;

  archive_ = std::move(archive);
  message_ = std::move(messageOut);
  owner_ = std::move(owner);
  generation_ = generation;
  messagePath_ = messagePath;
  archivePath_ = archivePath;
  caller_ = caller;
  inPlace_ = inPlace;
  received_ = 0;
  dataBytes_ = 0;
  lastError_.clear();
  writeFailed_ = false;
  pending_.clear();
  pending_.reserve(kBlockSamples);
  {
    std::lock_guard<std::mutex> lock(ActiveRecordings().mu);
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
  if (dataBytes_ + bytes > kMaxDataBytes) {
    lastError_ = archivePath_ + ": the recording reached the largest size a WAV file can hold";
    return false;
  }
  // The block goes after what both headers count, into the archive first,
  // then into the message; only once both hold it do the headers count it.
  // A file that refuses the block (a full disk) has it taken back off both,
  // so the two end on the same second; a kill between leaves at most this
  // block after a header (RepairRecording() counts it at the next start).
  if (!archive_->Append(samples, count, &lastError_)) return false;
  if (options_.afterArchiveBlock) options_.afterArchiveBlock();
  std::unique_lock<std::mutex> lock;
  if (message_) {
    lock = std::unique_lock<std::mutex>(owner_->mu);
    if (owner_->generation != generation_) {
      // A later recording took the path over: its file is the message now.
      std::string ignored;
      message_->Close(&ignored);
      message_.reset();
      lock.unlock();
    } else if (!message_->Append(samples, count, &lastError_)) {
      archive_->Rollback();
      return false;
    }
  }
  if (!archive_->Commit(options_.syncToDisk, &lastError_)) {
    if (message_) message_->Rollback();
    return false;
  }
  if (message_ && !message_->Commit(options_.syncToDisk, &lastError_)) {
    archive_->Uncommit(bytes);
    return false;
  }
  dataBytes_ += bytes;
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
  if (!Active()) return true;
  std::string scratch;
  if (!error) error = &scratch;
  bool ok = !writeFailed_ && Checkpoint();  // a failed block ends the files before it
  if (!ok) *error = lastError_;
  std::string why;
  if (!archive_->Close(&why) && ok) {
    *error = why;
    ok = false;
  }
  if (message_) {
    std::lock_guard<std::mutex> lock(owner_->mu);
    if (!message_->Close(&why) && ok) {
      *error = why;
      ok = false;
    }
  }
  if (owner_) {
    std::lock_guard<std::mutex> lock(owner_->mu);
    if (owner_->generation == generation_) owner_->recording = false;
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
