// recordingwriter.h - recordings written off the media thread.
//
// What it does:
//   QueuedRecorder takes a started MessageRecorder (opened, with the message
//   path taken over, by whoever starts the recording - outside any lock that
//   the media thread waits for) and lets the media thread feed it without
//   ever touching the file system: Write() only queues samples. A writer
//   thread of the process writes the queued seconds into the files. A write
//   error (a full disk...) is kept with its reason; the next Write() returns
//   false, so the board ends the recording with the write-error status.
//   Finish() completes the files and then, on the writer thread, applies the
//   archive's retention.
//
//   A recording can also be started on the writer thread (StartTarget): the
//   caller checks the target first with CheckRecordingTarget() - a few
//   system calls that catch what the start would refuse (a missing folder,
//   a folder or other non-file at the message path, folders that refuse new
//   files) - and the files are made by the writer, before any second of the
//   recording is written. Should the start still fail there, the recording
//   fails as a write error does, with the start's reason. FinishLater()
//   completes the files on the writer thread and then tells whoever ended
//   the recording; so nothing that starts or ends a recording waits for the
//   file system (the control's apartment thread and the media thread).
//   The writer runs at a lower scheduling priority (nice 10) than the
//   program's threads, in short slices (0.1 ms) where the scheduler takes a
//   slice length, and gives the core back after each job (sched_yield): its
//   work waits while they are busy, never theirs for longer than one job.
//
// How it works:
//   The media thread gathers samples into whole seconds of its own and hands
//   each second to the recording's queue under the queue's mutex (held only
//   to append or to take the queue, never during a write; when the queue is
//   empty the second's buffer itself is queued and a written one comes
//   back, so no second is copied). The writer thread
//   takes every queue that has samples and writes them. Finish() takes the
//   queue over: it waits only for a write of this recording that is in
//   progress (never for the writer's other work), then writes what is still
//   queued - normally under a second, since the writer keeps up - and the
//   final headers itself, on the thread that ends the recording. A queue that holds more than
//   kMaxQueuedSeconds (the disk stalls) ends the recording as a write error
//   rather than holding the line's audio without bound.
//
// Thread-safety: Write(), Failed() and SamplesReceived() from one thread (the
// media thread); Finish() from any thread once the media thread no longer
// writes (the port's lock orders them). Recorders are independent; the
// writer thread is shared by all and ends with the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/media/archive.h"
#include "control/media/messagestore.h"

namespace norvakctl {

/// Seconds of audio a recording may have waiting for the writer.
inline constexpr int kMaxQueuedSeconds = 30;

class QueuedRecorder {
 public:
  /// Takes a started recorder. retention is applied to its archive folder
  /// after Finish().
  QueuedRecorder(std::unique_ptr<MessageRecorder> started, RetentionPolicy retention = {});
  /// Where and how a recording started on the writer thread is made.
  struct StartTarget {
    std::string messagePath;
    std::string archiveDir;
    int port = 0;
    std::string caller;  // raw text from the line (MessageRecorder::Start)
    std::chrono::system_clock::time_point now;
    MessageRecorder::Options options;
  };
  /// Starts the recording on the writer thread (see above); samples queue
  /// meanwhile.
  explicit QueuedRecorder(StartTarget target, RetentionPolicy retention = {});
  /// Finishes the recording if Finish() was not called.
  ~QueuedRecorder();
  QueuedRecorder(const QueuedRecorder&) = delete;
  QueuedRecorder& operator=(const QueuedRecorder&) = delete;

  /// Queues samples; never blocks on the file system. False once the
  /// recording failed (see Failure()).
  bool Write(std::span<const int16_t> samples);
  bool Failed() const;
  /// One line: the path and the system's reason.
  std::string Failure() const;
  /// Samples received so far.
  int64_t SamplesReceived() const { return received_; }

  /// Completes the files (see above). False with one line in *error when a
  /// write failed during the recording or now.
  bool Finish(std::string* error = nullptr);
  /// Finish() on the writer thread, after everything handed to it so far;
  /// then done(ok, error, archive file) runs there. Takes the recorder over.
  static void FinishLater(std::unique_ptr<QueuedRecorder> recorder,
                          std::function<void(bool ok, const std::string& error, const std::string& archivePath)> done);

  /// Waits until the writer has written every whole second queued so far
  /// (for tests and tools: what a kill would leave).
  void Drain();

  /// The archive file (empty for a recording started on the writer thread
  /// until its start has run) and the message path.
  std::string ArchivePath() const;
  const std::string& MessagePath() const { return messagePath_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<int16_t> gathering_;
  int64_t received_ = 0;
  RetentionPolicy retention_;
  std::string archiveDir_;
  std::string messagePath_;
  bool finished_ = false;
};

/// Whether a recording into messagePath with its files in archiveDir would
/// start: false with one line in *error (the path and the reason, as
/// MessageRecorder::Start() says it) when it would certainly be refused.
/// A missing archive folder is left to the start when a folder above it
/// takes new folders, and made here otherwise (to tell why it cannot be).
/// Only a few system calls: for the thread that may not wait for the file
/// system.
/// instance is the recorder's (MessageRecorder::Options): one that is no
/// instance name is refused as the start refuses it.
bool CheckRecordingTarget(const std::string& messagePath, const std::string& archiveDir,
                          std::string* error, const std::string& instance = "");

/// Waits until the writer thread has done everything handed to it so far
/// (the queued seconds of every recording, retention after a Finish()).
void WaitForRecordingWriter();

/// Runs job on the writer thread after what was handed to it so far.
void RunOnRecordingWriter(std::function<void()> job);

}  // namespace norvakctl
