// messagestore.h - crash-safe recording of messages, with an archive.
//
// What it does:
//   Records a line into a message file (8 kHz, 16-bit PCM, mono WAV) such that
//     (a) at every moment - also after a crash or a kill of the process - the
//         message path holds a valid WAV file: the previous complete message,
//         or the current recording up to its last whole second;
//     (b) every recording is kept in the archive folder in a file of its own,
//         named after the local date and time at which it started, its port
//         and the name of the program that recorded it (its instance, when
//         it has one): "2026-12-18_11-22-33_porta3_recepcao.wav" (a second
//         recording with the same name gets "-2", "-3", ... after the port:
//         "..._porta3-2_recepcao.wav"); a message found at the path that the
//         archive does not hold yet is copied there first, under the name
//         its own strings give (date, port, instance), or - for a file that
//         is no recording of the control - as port 0 at the file's
//         modification time without an instance, so that the name never
//         says more than the file does;
//     (c) the message path and the archive never share storage: whatever is
//         done to the message file (cp over it, sox, an editor saving in
//         place) leaves the archive as it was;
//     (d) two ports recording into the same path never mix: each recording
//         has its own files, and the message path ends with the recording
//         that STARTED LAST (the newest caller's message); the other
//         recordings stay whole in the archive.
//   The WAV files carry their own metadata as RIFF INFO strings (read by
//   libsndfile as its SF_STR_*): the archive file's name (title), the port
//   and the caller (comment: "port=N", then " caller=TEXT" when the line
//   knew who called), the start date and time (date) and "norvak"
//   (software); the archive folder it was recorded into (IARL, the
//   archival location; left out for a folder path over 1 KiB); and the
//   instance that recorded it (ISRC, the RIFF "source" string; left out
//   without one). The caller
//   is CallerText() (caller.h: at most 64 characters, no control
//   characters) with every space, '%', '=', '"' and backslash written %XX, so
//   that the comment stays words of key=value that no caller can add to
//   (a reader that takes "port=N" at its start, as earlier ones did, still
//   reads the port). Tools read them with ReadMessageTags(); nothing is kept
//   in files of our own.
//
// How it works:
//   Each recording writes two files, sample for sample the same: its archive
//   file and the message file. Both are created with a complete header (the
//   strings, 0 samples, sizes that count the header) and written through
//   their descriptors: every whole second goes after what the headers count,
//   into the archive file and then the message file, and only once both
//   hold it are the headers rewritten to count it (one write of the header
//   in the first page). At every instant both are valid WAVs whose sizes
//   count them exactly, up to their last whole second; a kill between a
//   block and its header leaves that block after the counted data (readers
//   ignore it), and the next recording on the path counts it (the message
//   and the archive file its title names: RepairRecording()). A block that
//   a file refuses (a full disk) is taken back off both files, so that a
//   recording cut by a write error ends on the same second in both.
//
//   The message file is created under a temporary name in the message's
//   folder (".<name>.<pid>.<n>.tmp") and renamed over the message path:
//   rename is atomic, so the path is at every instant either the previous
//   message or the new one. A folder that refuses new files (read-only) but
//   holds a writable message file gets the recording written into that file
//   in place (truncated once the previous message is safe in the archive);
//   with neither, Start() fails and says why. A path that is a folder or not
//   a regular file fails Start().
//
//   Whether the message at the path is already archived is decided from the
//   message alone, whatever the size of the archive: the file that a
//   recording of this process is still writing there is; otherwise its
//   title names its archive file, which must hold it (the same bytes, or the
//   same recording further along: the archive file takes each block first).
//   A recording of the control whose archive file is gone was archived and
//   removed since (by the user, by retention): it is not copied back.
//   Nothing at the start of a recording reads the archive folder.
//
//   A kill of the process leaves the archive file and the message path at
//   the last whole second; a power failure may lose what the kernel had not
//   written yet unless Options::syncToDisk is set (fsync after every block).
//
// Thread-safety: one recorder is used by one thread at a time. Ownership of
// message paths is process-wide: a recorder that started later on the same
// path takes it over, and the earlier one stops writing the message file
// (its archive file goes on); across processes the atomic rename still keeps
// the path valid and the last rename wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace norvakctl {

/// The archive folder used unless configured otherwise: a folder named after
/// the message file, beside it ("/dir/gravacao.wav" -> "/dir/gravacao_arquivo").
std::string DefaultArchiveDir(const std::string& messagePath);

/// Whether `name` can name a program's instance in archive names and
/// strings: 1 to 32 of A-Z a-z 0-9 . _ -, not starting with a dot.
bool IsInstanceName(const std::string& name);

/// Name of the archive file for a recording on `port` started at `when`
/// (local time) by `instance` (empty: none), the sequence-th in its second:
/// "YYYY-MM-DD_HH-MM-SS_portaN[-k][_instance].wav" ("-k" for k >= 2).
std::string ArchiveFileName(std::chrono::system_clock::time_point when,
                            int port, const std::string& instance = "",
                            int sequence = 1);

/// Reads an archive file name back (both forms, with and without an
/// instance): its local start time, port, sequence in its second (1
/// without a suffix, k for "-k") and instance ("" for a name without one).
/// False for a name of another form. sequence and instance may be null.
bool ParseArchiveFileName(const std::string& name,
                          std::chrono::system_clock::time_point* when,
                          int* port, int* sequence = nullptr,
                          std::string* instance = nullptr);

/// Port number of a message that was found at the path (port unknown).
inline constexpr int kUnknownPort = 0;

/// The metadata a recording carries in its WAV strings.
struct MessageTags {
  std::string archiveName;  ///< title: the recording's archive file name
  int port = -1;            ///< comment "port=N"; -1 when absent
  std::string caller;       ///< comment "caller=TEXT" decoded; empty: unknown
  std::string date;         ///< "YYYY-MM-DD HH:MM:SS +hhmm" (local)
  std::string software;     ///< "norvak" for the control's recordings
  std::string instance;     ///< ISRC: the program that recorded it; "" when absent
};

/// Reads the strings of a WAV file. False when libsndfile cannot open it.
bool ReadMessageTags(const std::string& path, MessageTags* tags);

/// Where the samples of a WAV file are, as its header says (the first
/// 4 KiB are read).
struct RecordingLayout {
  uint64_t fileBytes = 0;   ///< the file's length
  uint64_t riffBytes = 0;   ///< the RIFF chunk's size
  uint64_t dataOffset = 0;  ///< first byte of the samples
  uint64_t dataBytes = 0;   ///< the data chunk's size
  std::string software;     ///< the ISFT string ("norvak" for recordings)
  std::string archiveDir;   ///< the IARL string: the archive folder it was recorded into
  std::string instance;     ///< the ISRC string: the instance that recorded it
  /// Whether the sizes count the file exactly (the data chunk ends it).
  bool SizesMatchLength() const {
    return riffBytes + 8 == fileBytes && dataOffset + dataBytes == fileBytes;
  }
};

/// Reads the layout of a 16-bit PCM mono WAV file. False for other files.
bool ReadRecordingLayout(int fd, RecordingLayout* layout);

/// A recording of the control's (software "norvak") whose sizes do not
/// count its length - a process killed between a block and its header -
/// gets sizes that count every whole sample in it. Files of other programs
/// are left alone. False when the file cannot be read or written;
/// *repaired (may be null) tells whether the header was changed.
bool RepairRecording(const std::string& path, bool* repaired = nullptr);

/// Archive files of the recordings active in this process (full paths).
std::set<std::string> ActiveArchiveFiles();

class MessageRecorder {
 public:
  struct Options {
    /// fsync both files after every block (survives power loss too).
    bool syncToDisk = false;
    /// Called after a block went into the archive file and before it goes
    /// into the message file (tests: what another recording finds then).
    std::function<void()> afterArchiveBlock;
    /// The program's instance name (IsInstanceName(), or empty: none),
    /// carried in the archive file's name and its ISRC string.
    std::string instance;
  };

  MessageRecorder();
  explicit MessageRecorder(Options options);
  /// Finishes an active recording.
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  /// Starts recording into messagePath, keeping the files in archiveDir
  /// (created if missing, parents too). port names the recording in the
  /// archive; now is its start time. Fails (false, *error set to one line
  /// naming the path and the reason; error may be null) when the folder of
  /// messagePath does not exist, the path is a folder or not a regular file,
  /// the archive cannot be created or written, the message can be neither
  /// created nor written in place, or this recorder is already active.
  bool Start(const std::string& messagePath, const std::string& archiveDir,
             int port, std::chrono::system_clock::time_point now,
             std::string* error);
  /// The same, for a call from `caller` (raw text from the line: stored as
  /// CallerText() makes it; empty: unknown).
  bool Start(const std::string& messagePath, const std::string& archiveDir,
             int port, const std::string& caller,
             std::chrono::system_clock::time_point now, std::string* error);

  /// Appends 8 kHz mono samples. Every whole second is written to both files
  /// at once (see above). False on a write error (the recording stays
  /// active; what was written before stays valid; LastError() says why):
  /// from the first block that fails on, nothing more is written, so that
  /// the files never skip a second of the call.
  bool Write(std::span<const int16_t> samples);

  /// Writes what is buffered, also a partial second, and updates the header.
  bool Checkpoint();

  /// Writes the rest, completes both files and closes them. Returns false on
  /// an error (the files stay valid up to the last block written) with one
  /// line in *error. Does nothing when not active.
  bool Finish(std::string* error = nullptr);

  bool Active() const { return archive_ != nullptr; }

  /// Whole seconds of audio received since Start() (samples / 8000).
  int ElapsedSeconds() const;
  /// Samples received since Start().
  int64_t SamplesReceived() const { return received_; }

  /// The recording's own file in the archive (empty before Start()).
  const std::string& ArchivePath() const { return archivePath_; }
  const std::string& MessagePath() const { return messagePath_; }
  /// The caller as stored in the recording's strings (empty: unknown).
  const std::string& Caller() const { return caller_; }

  /// Whether the message path is this recording: no recording on the same
  /// path in this process started after it.
  bool OwnsMessagePath() const;

  /// True when the message's folder refused new files and the message file
  /// is written in place.
  bool InPlace() const { return inPlace_; }

  /// The reason of the last failure of Write(), Checkpoint() or Finish().
  const std::string& LastError() const { return lastError_; }

  struct PathOwner;  // process-wide state of one message path
  struct Output;     // one WAV file being written

 private:
  bool WriteBlock(const int16_t* samples, size_t count);
  void Close();

  Options options_;
  std::unique_ptr<Output> archive_;
  std::unique_ptr<Output> message_;
  std::shared_ptr<PathOwner> owner_;
  std::string messagePath_;
  std::string archivePath_;
  std::string caller_;
  bool inPlace_ = false;
  uint64_t generation_ = 0;
  int64_t received_ = 0;
  uint64_t dataBytes_ = 0;
  std::vector<int16_t> pending_;
  std::string lastError_;
  bool writeFailed_ = false;  // a block failed: the files end before it
};

}  // namespace norvakctl
