// recordingwriter.cpp - see recordingwriter.h.
#include "control/media/recordingwriter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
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
  bool scheduled = false;       // under mu: in the writer's queue or being written
  bool writing = false;         // under mu: the writer is writing samples it took
  bool finishing = false;       // under mu: Finish() took over; the writer leaves it
  bool starting = false;        // under mu: started on the writer thread, not yet
  std::string archivePath;      // under mu: once started
  std::atomic<bool> failed{false};
  std::string failure;          // under mu
};

namespace {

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
    // Below the program's threads: the files wait while the apartment's
    // thread (the window's handlers) and the media thread are busy. Refused
    // (a sandbox): normal priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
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
  gathering_.reserve(kSamplesPerSecond);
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
  state_->recorder = std::make_unique<MessageRecorder>();
  state_->starting = true;
  gathering_.reserve(kSamplesPerSecond);
  Writer& writer = Writer::Get();
  std::shared_ptr<State> s = state_;
  writer.Post([s, target] {
    std::string err;
    const bool ok = s->recorder->Start(target.messagePath, target.archiveDir, target.port, target.now, &err);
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
      state_->queued.insert(state_->queued.end(), gathering_.begin(), gathering_.end());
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

void QueuedRecorder::FinishLater(std::unique_ptr<QueuedRecorder> recorder,
                                 std::function<void(bool ok, const std::string& error)> done) {
  QueuedRecorder* r = recorder.release();  // a job of the writer is copyable; it owns r
  Writer::Get().Post([r, done = std::move(done)] {
    std::unique_ptr<QueuedRecorder> owned(r);
    std::string error;
    const bool ok = owned->Finish(&error);
    owned.reset();
    if (done) done(ok, error);
  });
}

bool CheckRecordingTarget(const std::string& messagePath, const std::string& archiveDir,
                          std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  const std::filesystem::path message(messagePath);
  const std::string name = message.filename().string();
  const std::string dir = message.parent_path().empty() ? std::string(".") : message.parent_path().string();
  // Each folder's path is walked once; what is in it is looked at from its
  // descriptor.
  struct Folder {
    int fd = -1;
    ~Folder() {
      if (fd >= 0) ::close(fd);
    }
    bool Open(const std::string& path) {
      fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      return fd >= 0;
    }
  } messageFolder, archiveFolder;
  if (name.empty() || !messageFolder.Open(dir)) {
    *error = messagePath + ": the folder does not exist";
    return false;
  }
  if (!archiveFolder.Open(archiveDir)) {
    std::error_code ec;
    std::filesystem::create_directories(archiveDir, ec);
    if (ec || !archiveFolder.Open(archiveDir)) {
      *error = archiveDir + ": cannot create the archive folder" + (ec ? ": " + ec.message() : "");
      return false;
    }
  }
  struct stat st;
  bool exists = false;
  if (::fstatat(messageFolder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
  if (::faccessat(archiveFolder.fd, ".", W_OK | X_OK, 0) != 0) {
    *error = archiveDir + ": " + std::strerror(errno);
    return false;
  }
  if (::faccessat(messageFolder.fd, ".", W_OK | X_OK, 0) != 0) {
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) {
      *error = messagePath + ": cannot create the message file: " + std::strerror(err);
      return false;
    }
    if (!exists) {
      *error = dir + ": cannot create " + name + ": " + std::strerror(err);
      return false;
    }
    if (::faccessat(messageFolder.fd, name.c_str(), W_OK, 0) != 0) {
      *error = messagePath + ": the folder refuses new files and the message cannot be written: " +
               std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace norvakctl
