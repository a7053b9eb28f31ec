// recordingwriter.cpp - see recordingwriter.h.
#include "control/media/recordingwriter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "control/dsp/audioformat.h"

namespace norvakctl {

struct QueuedRecorder::State {
  std::unique_ptr<MessageRecorder> recorder;
  std::mutex mu;
  std::condition_variable idle;
  std::vector<int16_t> queued;  // under mu
  // Under mu: the buffer of a second already written, handed back for the
  // media thread to gather a later second into.  A second moves from the
  // media thread to the writer and back by swapping buffers: no copy and no
  // fresh memory a second (with many calls recording in step, their seconds
  // end in the same frame).
  std::vector<int16_t> spare;
  bool scheduled = false;       // under mu: in the writer's queue or being written
  bool writing = false;         // under mu: the writer is writing samples it took
  bool finishing = false;       // under mu: Finish() took over; the writer leaves it
  bool starting = false;        // under mu: started on the writer thread, not yet
  std::string archivePath;      // under mu: once started
  std::atomic<bool> failed{false};
  std::string failure;          // under mu
};

namespace {

// The writer's thread runs below the program's threads (nice 10), so that
// the files wait while the apartment's thread (the window's handlers) and
// the media thread are busy, and in short slices (0.1 ms, where the
// scheduler takes a slice length: Linux 6.12 and later), so that a handler
// that wakes never waits a whole slice of the writer's for the core.
// Refused (a sandbox, an older kernel): as far as allowed.  The slice alone
// does not give the core back: a kernel without a high-resolution tick
// looks at it on its tick only (4 ms at 250 Hz), so a window thread that
// was put aside for the writer (its own slice used up, not woken) would
// wait that tick out; the writer therefore yields after every job (see
// Run).
void LowerPriority() {
  struct Attr {  // the kernel's struct sched_attr
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = 10;
  attr.runtime = 100000;  // ns
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

// The writer thread: recordings with queued samples, and other jobs
// (retention), in order.
class Writer {
 public:
  // The process's writer. A child made by fork() has none of its parent's
  // threads: it gets a writer of its own on first use. The writer lives as
  // long as the process (its thread waits for work; nothing to tear down).
  static Writer& Get() {
    static std::mutex mu;
    static Writer* writer = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (!writer || owner != ::getpid()) {
      writer = new Writer;
      owner = ::getpid();
    }
    return *writer;
  }

  void Schedule(std::shared_ptr<QueuedRecorder::State> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      work_.push_back(Job{std::move(s), {}});
    }
    cv_.notify_one();
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      work_.push_back(Job{nullptr, std::move(fn)});
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    std::shared_ptr<QueuedRecorder::State> state;
    std::function<void()> fn;
  };

  Writer() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    LowerPriority();
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !work_.empty(); });
      Job job = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      if (job.state)
        WriteQueued(*job.state);
      else
        job.fn();
      // A job is short (a second of one recording, one recording's start
      // or end): a thread of the program that waits for the core has it
      // now, not at the scheduler's next tick.  Nobody waiting: no switch.
      ::sched_yield();
      lock.lock();
    }
  }

  static void WriteQueued(QueuedRecorder::State& s) {
    std::vector<int16_t> samples;
    std::unique_lock<std::mutex> lock(s.mu);
    while (true) {
      s.writing = false;
      if (s.queued.empty() || s.finishing) {
        s.scheduled = false;
        s.idle.notify_all();
        return;
      }
      samples.swap(s.queued);
      s.queued.clear();
      s.writing = true;
      lock.unlock();
      bool ok = s.failed.load() || s.recorder->Write(samples);
      samples.clear();
      lock.lock();
      if (s.spare.capacity() == 0) s.spare.swap(samples);
      if (!ok) {
        s.failure = s.recorder->LastError();
        s.failed.store(true);
      }
      s.writing = false;
      s.idle.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> work_;
  std::thread thread_;
};

}  // namespace

QueuedRecorder::QueuedRecorder(std::unique_ptr<MessageRecorder> started, RetentionPolicy retention)
    : state_(std::make_shared<State>()), retention_(retention) {
  const std::string archivePath = started->ArchivePath();
  archiveDir_ = archivePath.substr(0, archivePath.rfind('/'));
  messagePath_ = started->MessagePath();
  state_->archivePath = archivePath;
  state_->recorder = std::move(started);
  Writer& writer = Writer::Get();  // the thread runs before the first second is due
  if (!retention_.KeepsEverything()) {
    // The archive listed into memory while the call records (once per
    // folder and process), not when the recording ends.
    std::string dir = archiveDir_;
    writer.Post([dir] { PrimeRetention(dir); });
  }
}

QueuedRecorder::QueuedRecorder(StartTarget target, RetentionPolicy retention)
    : state_(std::make_shared<State>()), retention_(retention) {
  archiveDir_ = target.archiveDir;
  messagePath_ = target.messagePath;
  state_->recorder = std::make_unique<MessageRecorder>(target.options);
  state_->starting = true;
  Writer& writer = Writer::Get();
  std::shared_ptr<State> s = state_;
  writer.Post([s, target] {
    std::string err;
    const bool ok =
        s->recorder->Start(target.messagePath, target.archiveDir, target.port, target.caller, target.now, &err);
    std::lock_guard<std::mutex> lock(s->mu);
    if (ok) {
      s->archivePath = s->recorder->ArchivePath();
    } else {
      s->failure = err.empty() ? target.messagePath + ": cannot be created" : err;
      s->failed.store(true);
    }
    s->starting = false;
    s->idle.notify_all();
  });
  if (!retention_.KeepsEverything()) {
    std::string dir = archiveDir_;
    writer.Post([dir] { PrimeRetention(dir); });
  }
}

std::string QueuedRecorder::ArchivePath() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->archivePath;
}

QueuedRecorder::~QueuedRecorder() { Finish(); }

bool QueuedRecorder::Write(std::span<const int16_t> samples) {
  if (finished_ || state_->failed.load()) return false;
  // Made on the first write (and after a second handed over without a
  // written one back), by the media thread, not by whoever starts the
  // recording.
  if (gathering_.capacity() == 0) gathering_.reserve(kSamplesPerSecond);
  received_ += int64_t(samples.size());
  while (!samples.empty()) {
    size_t take = std::min(samples.size(), size_t(kSamplesPerSecond) - gathering_.size());
    gathering_.insert(gathering_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (gathering_.size() < size_t(kSamplesPerSecond)) break;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->queued.size() + gathering_.size() > size_t(kMaxQueuedSeconds) * kSamplesPerSecond) {
        state_->failure = (state_->archivePath.empty() ? messagePath_ : state_->archivePath) +
                          ": the disk has not taken the last " +
                          std::to_string(kMaxQueuedSeconds) + " s of the recording";
        state_->failed.store(true);
        return false;
      }
      if (state_->queued.empty()) {
        // The usual case, the writer keeping up: the second's buffer itself
        // is queued, and the next second is gathered into a written one.
        state_->queued.swap(gathering_);
        gathering_.swap(state_->spare);
      } else {
        state_->queued.insert(state_->queued.end(), gathering_.begin(), gathering_.end());
      }
      if (!state_->scheduled) state_->scheduled = schedule = true;
    }
    gathering_.clear();
    if (schedule) Writer::Get().Schedule(state_);
  }
  return !state_->failed.load();
}

void RunOnRecordingWriter(std::function<void()> job) { Writer::Get().Post(std::move(job)); }

void WaitForRecordingWriter() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Writer::Get().Post([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

bool QueuedRecorder::Failed() const { return state_->failed.load(); }

std::string QueuedRecorder::Failure() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->failure;
}

void QueuedRecorder::Drain() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->scheduled; });
}

bool QueuedRecorder::Finish(std::string* error) {
  if (finished_) return true;
  finished_ = true;
  // Take over what the writer has not started on (it may be busy with other
  // recordings): wait only for a write of this recording in progress.
  std::vector<int16_t> rest;
  std::string archivePath;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->finishing = true;
    state_->idle.wait(lock, [&] { return !state_->writing && !state_->starting; });
    rest.swap(state_->queued);
    archivePath = state_->archivePath;
  }
  rest.insert(rest.end(), gathering_.begin(), gathering_.end());
  gathering_.clear();
  MessageRecorder& r = *state_->recorder;
  bool ok = !state_->failed.load();
  std::string why;
  if (!ok) why = Failure();
  if (ok && !rest.empty() && !r.Write(rest)) {
    ok = false;
    why = r.LastError();
  }
  std::string closeError;
  if (!r.Finish(&closeError) && ok) {
    ok = false;
    why = closeError;
  }
  if (!ok && error) *error = why;
  if (!retention_.KeepsEverything() && !archivePath.empty()) {
    std::string dir = archiveDir_;
    RetentionPolicy policy = retention_;
    std::string added = archivePath;
    Writer::Get().Post([dir, policy, added] {
      std::string e;
      ApplyKeptRetention(dir, policy, std::chrono::system_clock::now(), added, &e);
      if (!e.empty()) std::fprintf(stderr, "norvak: archive retention: %s\n", e.c_str());
    });
  }
  return ok;
}

}  // namespace norvakctl

namespace norvakctl {

void QueuedRecorder::FinishLater(
    std::unique_ptr<QueuedRecorder> recorder,
    std::function<void(bool ok, const std::string& error, const std::string& archivePath)> done) {
  QueuedRecorder* r = recorder.release();  // a job of the writer is copyable; it owns r
  Writer::Get().Post([r, done = std::move(done)] {
    std::unique_ptr<QueuedRecorder> owned(r);
    std::string error;
    const bool ok = owned->Finish(&error);
    const std::string archivePath = owned->ArchivePath();
    owned.reset();
    if (done) done(ok, error, archivePath);
  });
}

bool CheckRecordingTarget(const std::string& messagePath, const std::string& archiveDir,
                          std::string* error, const std::string& instance) {
  std::string scratch;
  if (!error) error = &scratch;
  if (!instance.empty() && !IsInstanceName(instance)) {
    *error = "\"" + instance + "\": not an instance name (1 to 32 of A-Z a-z 0-9 . _ -, no leading dot)";
    return false;
  }
  // The folder and the name by hand: the check is on the apartment's
  // thread, and std::filesystem::path splits the whole path into parts.
  const std::size_t slash = messagePath.rfind('/');
  const std::string name = slash == std::string::npos ? messagePath : messagePath.substr(slash + 1);
  std::string dir = slash == std::string::npos ? std::string(".") : messagePath.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = "/";
  // Three system calls in the usual case: access() of "FOLDER/." tells at
  // once that the folder is there, is a folder and takes new files.
  auto writableFolder = [](const std::string& folder, int* err) {
    if (::access((folder + "/.").c_str(), W_OK | X_OK) == 0) return true;
    *err = errno;
    return false;
  };
  int dirErr = 0, archiveErr = 0;
  const bool dirWritable = !name.empty() && writableFolder(dir, &dirErr);
  if (!dirWritable && (name.empty() || dirErr == ENOENT || dirErr == ENOTDIR)) {
    *error = messagePath + ": the folder does not exist";
    return false;
  }
  // An archive folder to be made under one that takes new folders is made
  // by the start, on the writer thread; otherwise it is made here, so that
  // the reason it cannot be is told now.
  auto madeByTheStart = [&] {
    std::filesystem::path above = std::filesystem::path(archiveDir).parent_path();
    int aboveErr = 0;
    while (!above.empty()) {
      if (writableFolder(above.string(), &aboveErr)) return true;
      if (aboveErr != ENOENT || above == above.parent_path()) return false;
      above = above.parent_path();
    }
    return false;
  };
  if (!writableFolder(archiveDir, &archiveErr) && !(archiveErr == ENOENT && madeByTheStart())) {
    if (archiveErr != ENOENT && archiveErr != ENOTDIR) {
      *error = archiveDir + ": " + std::strerror(archiveErr);
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(archiveDir, ec);
    struct stat made;
    if (ec || ::stat(archiveDir.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) {
      *error = archiveDir + ": cannot create the archive folder" + (ec ? ": " + ec.message() : "");
      return false;
    }
    if (!writableFolder(archiveDir, &archiveErr)) {
      *error = archiveDir + ": " + std::strerror(archiveErr);
      return false;
    }
  }
  struct stat st;
  bool exists = false;
  if (::lstat(messagePath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = messagePath + ": is a folder, not a file";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = messagePath + ": not a regular file";
      return false;
    }
    exists = true;
  } else if (errno != ENOENT) {
    *error = messagePath + ": " + std::strerror(errno);
    return false;
  }
  if (!dirWritable) {
    if (dirErr != EACCES && dirErr != EPERM && dirErr != EROFS) {
      *error = messagePath + ": cannot create the message file: " + std::strerror(dirErr);
      return false;
    }
    if (!exists) {
      *error = dir + ": cannot create " + name + ": " + std::strerror(dirErr);
      return false;
    }
    if (::access(messagePath.c_str(), W_OK) != 0) {
      *error = messagePath + ": the folder refuses new files and the message cannot be written: " +
               std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace norvakctl
