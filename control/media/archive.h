// archive.h - the message archive: where it is, what it holds, what it keeps.
//
// What it does:
//   - Finds a recording's archive folder from RecordFile's text, the
//     `archive =` setting and the message path; "~" and "$XDG_DATA_HOME" at
//     the start of a setting are expanded.
//   - Lists the archive's recordings (the files named as ArchiveFileName()
//     names them), newest first.
//   - Applies the retention settings (keep the last N messages and/or the
//     messages of the last N days) when a recording ends; a recording still
//     being made, in this process, is never removed.
//
// How it works:
//   Everything is taken from the file names ("YYYY-MM-DD_HH-MM-SS_portaN
//   [-k].wav", local time), which sort by time; files of other names are
//   neither listed nor removed. Retention lists the folder once per
//   recording that ends; it runs on the recording writer's thread, never on
//   the media thread or under a port's lock.
//
// Thread-safety: free functions, no state of their own.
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
};

/// The archive's recordings, newest first (by name: time, then the
/// sequence within the second, then the name). An unreadable folder gives false with *error.
bool ListArchive(const std::string& archiveDir, std::vector<ArchivedMessage>* messages,
                 std::string* error);

/// Keep the last keepMessages messages (0: any number) and the messages of
/// the last keepDays days (0: any age); both may apply.
struct RetentionPolicy {
  int keepMessages = 0;
  int keepDays = 0;
  bool KeepsEverything() const { return keepMessages <= 0 && keepDays <= 0; }
};

/// Removes the recordings that the policy does not keep, never one being
/// recorded in this process. Returns the removed paths; errors (a file that
/// cannot be removed) in *error, the others are still removed.
std::vector<std::string> ApplyRetention(const std::string& archiveDir, const RetentionPolicy& policy,
                                        std::chrono::system_clock::time_point now, std::string* error);

}  // namespace norvakctl
