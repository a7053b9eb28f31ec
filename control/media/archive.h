// archive.h - the message archive: where it is, what it holds, what it keeps.
//
// What it does:
//   - Finds a recording's archive folder from RecordFile's text, the
//     `archive =` setting and the message path; "~" and "$XDG_DATA_HOME" at
//     the start of a setting are expanded.
//   - Lists the archive's recordings (the files named as ArchiveFileName()
//     names them), newest first.
//   - Applies the retention settings (keep the last N messages and/or the
//     messages of the last N days) when a recording ends, to the messages of
//     one instance only (the program's own name in the file names), so that
//     programs sharing an archive folder never remove each other's
//     messages; a recording still being made, in this process, is never
//     removed.
//
// How it works:
//   Everything is taken from the file names ("YYYY-MM-DD_HH-MM-SS_portaN
//   [-k][_instance].wav", local time), which sort by time; files of other
//   names are neither listed nor removed. Retention after a recording keeps each
//   archive folder in memory, sorted by age: the folder is listed once in
//   the process (when the first recording with retention starts), then an
//   inotify watch on it reports the files made, moved in, deleted and moved
//   out (by this process, another or the user), and the store notes the
//   files it makes; removing what the policy does not keep starts at the
//   oldest and stops at the first file kept, so that a recording's end costs
//   the same at 100,000 files as at 10. A watch that is lost (the folder
//   removed or moved, the event queue overflowed) has the folder listed
//   again at its next retention; without inotify (its limits reached) the
//   memory follows the files this process makes, and a file already gone
//   when it is to be removed is dropped. Retention runs on the recording
//   writer's thread, never on the media thread or under a port's lock.
//
// Thread-safety: free functions; the folders' memory is under a mutex of
// its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace norvakctl {

/// "~" or "~/..." -> $HOME/...; "$XDG_DATA_HOME" or "${XDG_DATA_HOME}" at
/// the start -> $XDG_DATA_HOME (default $HOME/.local/share). Anything else
/// is returned as it is.
std::string ExpandArchiveSetting(const std::string& value);

/// The archive folder of a recording into messagePath: recordText (the
/// text argument of RecordFile) when not empty, else the `archive` setting,
/// both expanded; a relative folder is relative to the message's folder.
/// With neither: beside the message in a build tree (DefaultArchiveDir),
/// and $XDG_DATA_HOME/pelmora/<message name>_arquivo for an installed
/// program (installed = true).
std::string ResolveArchiveDir(const std::string& recordText, const std::string& setting,
                              const std::string& messagePath, bool installed);

/// One recording in the archive.
struct ArchivedMessage {
  std::string path;  ///< full path
  std::string name;  ///< file name
  std::chrono::system_clock::time_point started;
  int port = 0;      ///< 0: a message found at the path (port unknown)
  int sequence = 1;  ///< within its second: 1, then 2 for "-2", ...
  std::string instance;  ///< the program that recorded it; "" for a name without one
};

/// The archive's recordings, newest first (by name: time, then the
/// sequence within the second, then the name). An unreadable folder gives false with *error.
bool ListArchive(const std::string& archiveDir, std::vector<ArchivedMessage>* messages,
                 std::string* error);

/// Keep the last keepMessages messages (0: any number) and the messages of
/// the last keepDays days (0: any age); both may apply. Only the messages
/// named with `instance` count and are removed (empty: those named without
/// an instance); the others in the folder are left alone.
struct RetentionPolicy {
  int keepMessages = 0;
  int keepDays = 0;
  std::string instance{};
  bool KeepsEverything() const { return keepMessages <= 0 && keepDays <= 0; }
};

/// Removes the recordings that the policy does not keep, never one being
/// recorded in this process. Returns the removed paths; errors (a file that
/// cannot be removed) in *error, the others are still removed. Lists the
/// folder (for tools; recordings use ApplyKeptRetention()).
std::vector<std::string> ApplyRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                        std::chrono::system_clock::time_point now, std::string* error);

/// The same from the process's memory of the folder: listed once, at its
/// first use (PrimeRetention() or this), then kept up to date (see above);
/// added is a file this process has just made there (may be empty). A file
/// already gone when it is to be removed is dropped from memory.
std::vector<std::string> ApplyKeptRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                            std::chrono::system_clock::time_point now, const std::string& added,
                                            std::string* error);

/// Lists the folder into memory now unless it is there already (so that
/// the first retention finds it listed).
void PrimeRetention(const std::string& archiveDir);

/// A file this process made in an archive folder (the store calls it):
/// counted by the folder's retention from now on.
void NoteArchiveFile(const std::string& path);

/// How many times the archive folders were listed (ListArchive) in this
/// process: for tests and benchmarks.
long ArchiveListings();

/// Archive files noted (NoteArchiveFile) and not yet taken in by the
/// folders' memory: for tests.
std::size_t ArchiveNotesWaiting();

}  // namespace norvakctl
