// marks.h - which archived messages are new and which were heard.
//
// What it does:
//   Keeps, for each message of the archive, whether the user has heard it
//   (played, exported, downloaded or played on the web page), counts the
//   new ones, and removes a message together with its mark.
//
// How it works:
//   A heard message has an empty file of the same name in the archive's
//   hidden folder ".ouvidas" (ARCHIVE/.ouvidas/2026-12-18_11-15-00_porta2.wav).
//   The marks thus live in the archive folder itself: `cp -a ARCHIVE DEST`
//   and `rsync -a ARCHIVE/ DEST/` carry them with the messages, and the WAV
//   files are never rewritten. A message without a mark is new. Marks whose
//   message is gone (deleted by the retention settings, by hand) are
//   removed by PruneMarks, so that a later recording of the same name
//   starts new. The archive's listing (ListArchive) skips the hidden
//   folder. Names are only ever archive file names as ListArchive gives
//   them: never a path. A ".ouvidas" that is a symbolic link or no folder
//   holds no marks and is never written or pruned, so nothing outside the
//   archive is touched.
//
// Thread-safety: free functions, no state of their own; the file system
// orders concurrent callers (the tool and the web page alike).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace norvakctl {
struct ArchivedMessage;
}

namespace norvakmessages {

/// The hidden folder of the marks, inside the archive.
inline constexpr const char* kMarksFolder = ".ouvidas";

/// The names of the heard messages (whatever their marks say, present or
/// not in the archive); an archive without marks gives an empty set.
std::set<std::string> HeardNames(const std::string& archiveDir);

/// Whether the message of that archive file name was heard.
bool IsHeard(const std::string& archiveDir, const std::string& name);

/// Marks the message heard: creates the marks' folder and the mark. An
/// existing mark is kept. False with *error when it cannot be written.
bool MarkHeard(const std::string& archiveDir, const std::string& name, std::string* error);

/// The messages of the list that have no mark.
size_t CountNew(const std::string& archiveDir, const std::vector<norvakctl::ArchivedMessage>& messages);

/// Removes the marks of messages not in the list (the archive's whole
/// listing). Returns how many were removed.
size_t PruneMarks(const std::string& archiveDir, const std::vector<norvakctl::ArchivedMessage>& messages);

/// Removes the message (ARCHIVE/NAME, only a regular file or a symbolic
/// link itself, never what a link points to) and its mark. False with
/// *error (errno kept: ENOENT for a message already gone).
bool DeleteMessage(const std::string& archiveDir, const std::string& name, std::string* error);

}  // namespace norvakmessages
