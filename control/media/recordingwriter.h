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
// How it works:
//   The media thread gathers samples into whole seconds of its own and hands
//   each second to the recording's queue under the queue's mutex (held only
//   to append or to take the queue, never during a write). The writer thread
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

  /// Waits until the writer has written every whole second queued so far
  /// (for tests and tools: what a kill would leave).
  void Drain();

  const std::string& ArchivePath() const { return archivePath_; }
  const std::string& MessagePath() const { return messagePath_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<int16_t> gathering_;
  int64_t received_ = 0;
  RetentionPolicy retention_;
  std::string archivePath_;
  std::string messagePath_;
  bool finished_ = false;
};

/// Waits until the writer thread has done everything handed to it so far
/// (the queued seconds of every recording, retention after a Finish()).
void WaitForRecordingWriter();

/// Runs job on the writer thread after what was handed to it so far.
void RunOnRecordingWriter(std::function<void()> job);

}  // namespace norvakctl
