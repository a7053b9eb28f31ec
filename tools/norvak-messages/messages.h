// messages.h - norvak-messages: the archived messages, listed, played,
// exported and deleted.
//
// What it does:
//   Finds the message archive as the control does (norvak.conf's `archive`,
//   `~` and `$XDG_DATA_HOME` expanded, the defaults of a build tree and of
//   an installed program), or reads the archives named (several --archive;
//   each one's subfolders one level down too, so that a folder that gathers
//   the archives of several machines is read whole), lists their recordings
//   merged newest first with their date and time, port, length, content
//   (sound, or only silence or tone), the machine that recorded each (the
//   instance in its name; each archive keeps its own marks) and caller, and
//   plays (through the desktop's player, xdg-open, run directly
//   without a shell), prints the path of, exports or deletes one.
//
// How it works:
//   A message's date, time and port are those of its archive file name,
//   read by the control's own parser (ListArchive), the same that orders the
//   list and applies retention: the WAV's strings are not read for them, so
//   a renamed file is listed as its new name says, and port 0 (a message
//   found at the message path, port unknown) is shown as "path". The caller
//   is the one thing read from the strings (ReadMessageTags: text only, at
//   most 64 characters), before the status; "unknown" when none is named.
//   The length comes from the WAV's header (libsndfile). The content is
//   judged with the control's own listening (control/media/
//   messagecontent.h): the frame level against the silence threshold
//   the program uses (-30 dBFS) and the call-progress detector of the
//   configured country; a message with less than 100 ms of sound that is
//   not a recognised tone holds only silence or tone. Playing or exporting a
//   message marks it heard (marks.h); the list shows which are new, and
//   --count-new counts them. `serve` and `passwd` are the messages' web page
//   (web/webcommand.h). A message is named by
//   its number in the list (1 = newest) or by its file name, never by a
//   path, so nothing outside the archives is touched; a file name that two
//   archives hold is refused (kExitAmbiguous) with the numbers of both.
//
// Thread-safety: a tool; one thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "control/media/messagecontent.h"

namespace norvakctl {
struct ArchivedMessage;
struct CountryTones;
}

namespace norvakmessages {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,         // malformed command line
  kExitNoArchive = 2,     // the archive cannot be read
  kExitNoSuchMessage = 3, // no message of that number or name
  kExitFailed = 4,        // playing, exporting or deleting failed
  kExitNewMessages = 5,   // --count-new: there are new messages
  kExitNoServer = 6,      // serve: the web page cannot be served; passwd: not written
  kExitAmbiguous = 7,     // a message name that more than one archive holds
};

/// What a message holds (control/media/messagecontent.h).
using Content = norvakctl::MessageContent;

/// "sound", "silence", "tone", "unreadable".
const char* ContentName(Content content);

/// What a message holds, judged as described above (ClassifyMessage).
Content Classify(const std::string& path, const norvakctl::CountryTones& tones);

/// What the list shows of a message: its start (local time,
/// "YYYY-MM-DD HH:MM:SS"), port, length in seconds (-1: unreadable) and
/// content. The tool's list and the web page both take it from here.
struct MessageFacts {
  std::string when;
  int port = 0;
  double seconds = -1;
  Content content = Content::Unreadable;
  std::string caller;   ///< who called, as the recording's strings name it; empty: unknown
  std::string machine;  ///< the program that recorded it, as its file name says; empty: unknown
};
MessageFacts Describe(const norvakctl::ArchivedMessage& m, const norvakctl::CountryTones& tones);

/// The archive folder and the configured country's tones, found as the
/// tool finds them (--archive, --message, norvak.conf). False with the
/// reason written to err.
bool FindArchive(const std::string& archiveOption, const std::string& messageOption, std::string* archive,
                 norvakctl::CountryTones* tones, std::ostream& err);

std::string UsageText();
std::string VersionText();

/// Runs the tool with the arguments after the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace norvakmessages
