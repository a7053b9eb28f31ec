// messagestore.h - crash-safe recording of messages, with an archive.
//
// What it does:
//   Records a line into a message file (8 kHz, 16-bit PCM, mono WAV) such that
//     (a) at every moment - also after a crash or a kill of the process - the
//         message path holds a valid WAV file: the previous complete message,
//         or the current recording up to its last whole second;
//     (b) when a new recording replaces a message, the previous message stays
//         in the archive folder, every recording in a file of its own named
//         after the local date and time at which it started and its port:
//         "2026-12-18_11-22-33_porta3.wav" (a second recording with the same
//         name gets "-2", "-3", ... before ".wav");
//     (c) two ports recording into the same path never mix: each recording
//         has its own file, and the message path ends with the recording that
//         STARTED LAST (the newest caller's message); the other recordings
//         stay whole in the archive.
//
// How it works:
//   Each recording writes into its own archive file, created with a complete
//   header (0 samples). Samples are buffered and appended in whole-second
//   blocks, each followed by rewriting the header's two size fields with a
//   single 40-byte write in the first page, so the file is a valid WAV up to
//   its last whole second at every instant (a kill between the two writes
//   leaves at most one second of samples after the data chunk that the header
//   does not count yet - readers ignore it).
//
//   The message path is a hard link to the archive file of the recording that
//   owns it. Start() links the new archive file under a temporary name in the
//   message's folder (".<name>.<pid>.<n>.tmp") and renames that over the
//   message path: rename is atomic, so the path is at every instant either
//   the previous message or the new one. A message file that is found at the
//   path and is not already one of the archive's files (same inode) is first
//   linked - or, across file systems, copied - into the archive, named after
//   its modification time with port 0 ("..._porta0.wav": no known port).
//
//   When the archive is on another file system than the message (no hard
//   link possible) the message path keeps the previous message during the
//   recording and the recording is copied over it (temporary file + rename)
//   at Finish(), if it still owns the path.
//
//   A kill of the process leaves the archive file and the message path at
//   the last whole second; a power failure may lose what the kernel had not
//   written yet unless Options::syncToDisk is set (fsync after every block).
//
// Thread-safety: one recorder is used by one thread. Ownership of message
// paths is process-wide: recorders on the same path in any threads are
// ordered by a mutex; across processes the atomic rename still keeps the path
// valid and the last rename wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvakctl {

/// The archive folder used unless configured otherwise: a folder named after
/// the message file, beside it ("/dir/gravacao.wav" -> "/dir/gravacao_arquivo").
std::string DefaultArchiveDir(const std::string& messagePath);

/// Name of the archive file for a recording on `port` started at `when`
/// (local time): "YYYY-MM-DD_HH-MM-SS_portaN.wav".
std::string ArchiveFileName(std::chrono::system_clock::time_point when,
                            int port);

class MessageRecorder {
 public:
  struct Options {
    /// fsync the archive file after every block (survives power loss too).
    bool syncToDisk = false;
  };

  MessageRecorder();
  explicit MessageRecorder(Options options);
  /// Finishes an active recording.
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  /// Starts recording into messagePath, keeping the files in archiveDir
  /// (created if missing, parents too). port names the recording in the
  /// archive; now is its start time. Fails (false, *error set; error may be
  /// null) when the folder of messagePath does not exist, the archive cannot
  /// be created or written, or this recorder is already active.
  bool Start(const std::string& messagePath, const std::string& archiveDir,
             int port, std::chrono::system_clock::time_point now,
             std::string* error);

  /// Appends 8 kHz mono samples. Every whole second is written to the file
  /// at once (see above). False on a write error (the recording stays
  /// active; what was written before stays valid).
  bool Write(std::span<const int16_t> samples);

  /// Writes what is buffered, also a partial second, and updates the header.
  bool Checkpoint();

  /// Writes the rest, completes the file, gives up the message path and
  /// closes. Returns false on an error (the file stays valid up to the last
  /// block written). Does nothing when not active.
  bool Finish(std::string* error = nullptr);

  bool Active() const { return fd_ >= 0; }

  /// Whole seconds of audio received since Start() (samples / 8000).
  int ElapsedSeconds() const;
  /// Samples received since Start().
  int64_t SamplesReceived() const { return received_; }

  /// The recording's own file in the archive (empty before Start()).
  const std::string& ArchivePath() const { return archivePath_; }
  const std::string& MessagePath() const { return messagePath_; }

  /// Whether the message path is (or will be, in copy mode) this recording:
  /// no recording on the same path in this process started after it.
  bool OwnsMessagePath() const;

  /// True when the archive is on another file system and the message is
  /// copied at Finish() instead of linked at Start().
  bool CopyMode() const { return copyMode_; }

 private:
  bool WriteBlock(const int16_t* samples, size_t count);
  bool UpdateHeader();

  Options options_;
  int fd_ = -1;
  std::string messagePath_;
  std::string archivePath_;
  bool copyMode_ = false;
  uint64_t generation_ = 0;
  int64_t received_ = 0;
  uint64_t dataBytes_ = 0;
  std::vector<int16_t> pending_;
};

}  // namespace norvakctl
