// archive.cpp - see archive.h.
#include "control/media/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "control/media/messagestore.h"

namespace norvakctl {

namespace {

// Resolves where a recording's archive lies, lists it from the file names and deletes what a
// retention policy does not keep. ApplyRetention() lists the folder afresh, while
// ApplyKeptRetention() goes through the one KeptFolders object; both end in Trim(), which walks a
// newest-first set from its oldest end. KeptFolders learns of files from a listing, from paths
// queued by Note() and from inotify events, the last two merged by Drain(). Its folders are under
// mu_ and its queue under notesMu_; where both are held, mu_ is taken first.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string DataHome() {
  std::string d = Env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset; with HOME=/home/u the result is then
  // /home/u/.local/share.
  if (d.empty() || d[0] != '/') d = Env("HOME") + "/.local/share";
  return d;
}

// "/a/m.wav" gives "/a", "/m.wav" gives "/" and a bare "m.wav" gives ".".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string StemOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Only the last extension goes: "a.b.wav" gives "a.b". A leading dot does not start an
  // extension, so ".wav" stays whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Newest first: start time, then the sequence in the second, then the name.
bool Newer(const ArchivedMessage& a, const ArchivedMessage& b) {
  return std::tie(a.started, a.sequence, a.name) > std::tie(b.started, b.sequence, b.name);
}

std::atomic<long> gListings{0};

// Two entries are the same to the set when start, sequence and name are equal; the path takes no
// part. A file reported twice is therefore held once, and an entry built from a name alone is
// enough to erase the stored one.
struct NewerFirst {
  bool operator()(const ArchivedMessage& a, const ArchivedMessage& b) const { return Newer(a, b); }
};
using Sorted = std::set<ArchivedMessage, NewerFirst>;

// The recording named `name` in dir; false for a name of another form.
bool FromName(const std::string& dir, const std::string& name, ArchivedMessage* m) {
  if (name.empty() || name[0] == '.') return false;
  m->name = name;
  if (!ParseArchiveFileName(name, &m->started, &m->port, &m->sequence, &m->instance)) return false;
  m->path = dir + "/" + name;
  return true;
}

// Removes from `all` (newest first) what the policy does not keep, from the
// oldest on, up to the first file that it keeps.
std::vector<std::string> Trim(Sorted* all, const RetentionPolicy& policy, std::chrono::system_clock::time_point now,
                              std::string* error) {
  std::vector<std::string> removed;
  if (policy.KeepsEverything() || all->empty()) return removed;
  const std::set<std::string> active = ActiveArchiveFiles();
  // With keepDays = 2 this is 48 hours before now; a file started exactly then is kept, as the
  // test below is a strict "before".
  const auto oldest = now - std::chrono::hours(24) * policy.keepDays;
  size_t index = all->size();  // of the file from the newest, plus one
  // index - 1 is the number of files newer than this one, which removing older files does not
  // change. With 5 files and keepMessages = 3, the oldest has 4 newer and goes, the next has 3 and
  // goes, the third has 2 and ends the loop.
  for (auto it = std::prev(all->end());; --index) {
    const bool first = it == all->begin();
    // Taken before the erase below, which invalidates only the iterator to the erased element.
    auto next = first ? all->end() : std::prev(it);
    const bool tooMany = policy.keepMessages > 0 && index - 1 >= size_t(policy.keepMessages);
    const bool tooOld = policy.keepDays > 0 && it->started < oldest;
    if (!tooMany && !tooOld) break;
    // A file still being recorded is passed over but holds its place in the count, and the walk
    // goes on to newer files.
    if (!active.count(it->path)) {
      // ENOENT means that something else removed the file first: it leaves the set as if removed
      // here. After another error the entry stays, so the next retention tries it again.
      if (::unlink(it->path.c_str()) == 0 || errno == ENOENT) {
        removed.push_back(it->path);
        all->erase(it);
      } else if (error) {
        *error = it->path + ": " + std::strerror(errno);
      }
    }
    if (first) break;
    it = next;
  }
  return removed;
}

// The archive folders' memory for retention (see archive.h).
class KeptFolders {
 public:
  static KeptFolders& Get() {
    static KeptFolders* kept = new KeptFolders;  // used by the writer thread up to the process's exit
    return *kept;
  }

  std::vector<std::string> Apply(const std::string& dir, const RetentionPolicy& policy,
                                 std::chrono::system_clock::time_point now, const std::string& added,
                                 std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    // Load() comes before Add(): a listing replaces the folder's sets.
    Folder* f = Load(dir, error);
    if (!f) return {};
    if (!added.empty()) Add(f, added);
    return Trim(&f->files[policy.instance], policy, now, error);
  }

  std::size_t NotesWaiting() {
    std::lock_guard<std::mutex> lock(notesMu_);
    return notes_.size();
  }

  void Prime(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    Load(dir, nullptr);
  }

  // Never waits for a listing in progress (the store calls it while a
  // recording starts): taken in at the next use of the folders.
  // Kept only once a folder is followed (retention in use): a file made
  // before its folder's first listing is found by that listing.
  void Note(const std::string& path) {
    // following_ is set by the first Load() and never cleared; until then the queue stays empty,
    // as nothing would drain it.
    if (!following_.load()) return;
    std::lock_guard<std::mutex> lock(notesMu_);
    notes_.push_back(path);
  }

 private:
  struct Folder {
    std::string dir;
    bool listed = false;
    int watch = -1;
    std::map<std::string, Sorted> files;  // by instance
  };

  KeptFolders() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void Add(Folder* f, const std::string& path) {
    ArchivedMessage m;
    if (FromName(f->dir, path.substr(path.rfind('/') + 1), &m)) f->files[m.instance].insert(std::move(m));
  }

  // The folder in memory, brought up to date: listed when it is not (the
  // watch made first, so that nothing done during the listing is missed).
  Folder* Load(const std::string& dir, std::string* error) {
    // Set before the listing, so that a file made while the folder is being read is queued rather
    // than lost.
    following_.store(true);
    Drain();
    auto& slot = folders_[dir];
    if (!slot) {
      slot = std::make_unique<Folder>();
      slot->dir = dir;
    }
    Folder* f = slot.get();
    if (f->listed) return f;
    // After a queue overflow the watch is still in place and only the listing is repeated; a new
    // watch is made when there is none.
    if (inotify_ >= 0 && f->watch < 0) {
      f->watch = ::inotify_add_watch(inotify_, dir.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
      if (f->watch >= 0) byWatch_[f->watch] = f;
    }
    std::vector<ArchivedMessage> all;
    // On failure listed stays false, so the next use of the folder tries again.
    if (!ListArchive(dir, &all, error)) return nullptr;
    f->files.clear();
    for (auto& m : all) f->files[m.instance].insert(std::move(m));
    f->listed = true;
    // Takes in what changed while the folder was being read; a file already listed is not counted
    // twice.
    Drain();
    return f;
  }

  // Takes in the files noted and what the watches reported.
  void Drain() {
    std::vector<std::string> notes;
    {
      // The queue is swapped out under the lock and worked through after it, so Note() waits no
      // longer than the swap.
      std::lock_guard<std::mutex> lock(notesMu_);
      notes.swap(notes_);
    }
    for (const auto& path : notes) {
      auto it = folders_.find(path.substr(0, path.rfind('/')));
      // A note for a folder that is not listed can be dropped: the file exists already and the
      // coming listing finds it.
      if (it != folders_.end() && it->second->listed) Add(it->second.get(), path);
    }
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[1 << 14];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue gives -1 and ends the loop.
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events vary in length: the fixed part is followed by len bytes of name, padding
        // included.
        at += ssize_t(sizeof(inotify_event) + e->len);
        // Tested before the lookup because an overflow event belongs to no watch (wd is -1).
        if (e->mask & IN_Q_OVERFLOW) {  // events lost: every folder is listed again
          for (auto& [dir, f] : folders_) f->listed = false;
          continue;
        }
        auto it = byWatch_.find(e->wd);
        // Events can still arrive for a watch already forgotten, such as the IN_IGNORED that
        // follows inotify_rm_watch().
        if (it == byWatch_.end()) continue;
        Folder* f = it->second;
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          // A moved folder keeps its watch at the new place, so it is removed by hand; for a
          // deleted one the kernel does that.
          if (e->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_, e->wd);
          byWatch_.erase(it);
          f->watch = -1;
          f->listed = false;
          f->files.clear();
          continue;
        }
        ArchivedMessage m;
        // Events without a name concern the folder itself; names of another form are not
        // recordings.
        if (e->len == 0 || !FromName(f->dir, e->name, &m)) continue;
        if (e->mask & (IN_CREATE | IN_MOVED_TO))
          f->files[m.instance].insert(std::move(m));
        else
          f->files[m.instance].erase(m);
      }
    }
  }

  std::mutex mu_;
  std::mutex notesMu_;
  std::vector<std::string> notes_;  // under notesMu_
  std::atomic<bool> following_{false};
  int inotify_ = -1;
  std::map<std::string, std::unique_ptr<Folder>> folders_;
  std::map<int, Folder*> byWatch_;
};

}  // namespace

std::string ExpandArchiveSetting(const std::string& value) {
  // With HOME=/home/u, "~/x" gives "/home/u/x"; "~bob/x" does not match and stays as it is.
  if (value == "~" || value.rfind("~/", 0) == 0) return Env("HOME") + value.substr(1);
  for (const char* var : {"${XDG_DATA_HOME}", "$XDG_DATA_HOME"}) {
    size_t n = std::strlen(var);
    // The variable must end the text or be followed by a slash, so "$XDG_DATA_HOMES/x" is not
    // expanded.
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
  // Tested after expansion: "arq" for "/v/m.wav" becomes "/v/arq".
  if (dir[0] != '/') dir = FolderOf(messagePath) + "/" + dir;
  return dir;
}

bool ListArchive(const std::string& archiveDir, std::vector<ArchivedMessage>* messages,
                 std::string* error) {
  // Cleared before the folder is opened, so a failure leaves an empty list and not an earlier one.
  messages->clear();
  gListings.fetch_add(1);
  DIR* d = ::opendir(archiveDir.c_str());
  if (!d) {
    if (error) *error = archiveDir + ": " + std::strerror(errno);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    ArchivedMessage m;
    m.name = e->d_name;
    if (m.name[0] == '.' || !ParseArchiveFileName(m.name, &m.started, &m.port, &m.sequence, &m.instance)) continue;
    m.path = archiveDir + "/" + m.name;
    messages->push_back(std::move(m));
  }
  ::closedir(d);
  std::sort(messages->begin(), messages->end(), Newer);
  return true;
}

std::vector<std::string> ApplyRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                        std::chrono::system_clock::time_point now, std::string* error) {
  if (policy.KeepsEverything()) return {};
  std::vector<ArchivedMessage> all;
  if (!ListArchive(archiveDir, &all, error)) return {};
  Sorted sorted;
  // Other instances are left out before Trim() counts, so their files neither use up keepMessages
  // nor get removed.
  for (auto& m : all)
    if (m.instance == policy.instance) sorted.insert(std::move(m));
  return Trim(&sorted, policy, now, error);
}

std::vector<std::string> ApplyKeptRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                            std::chrono::system_clock::time_point now, const std::string& added,
                                            std::string* error) {
  // Returning here leaves the folder unlisted and unwatched when nothing could be removed.
  if (policy.KeepsEverything()) return {};
  return KeptFolders::Get().Apply(archiveDir, policy, now, added, error);
}

// A listing error is not reported here; the folder stays unlisted and the next
// ApplyKeptRetention() tries again and reports it.
void PrimeRetention(const std::string& archiveDir) { KeptFolders::Get().Prime(archiveDir); }

void NoteArchiveFile(const std::string& path) { KeptFolders::Get().Note(path); }

long ArchiveListings() { return gListings.load(); }

std::size_t ArchiveNotesWaiting() { return KeptFolders::Get().NotesWaiting(); }

}  // namespace norvakctl
