// onmessage.h - what follows a message once it is archived: the user's
// program for each new message (norvak.conf's on_message) and the removal of
// messages that hold nothing (discard_empty).
//
// What it does:
//   The board hands every recording it has completed (its archive file, its
//   port, its caller) to the process's message notifier, which never holds
//   up the board: Post() only queues.  On the notifier's own thread each
//   message is judged (ClassifyMessage: sound, silence or tone, as
//   norvak-messages lists it) when a setting needs it; a message of only
//   silence or tone is removed from the archive under discard_empty (and
//   reported on standard error with its length and why), and every other
//   message gets the on_message program, run directly (posix_spawnp: a name
//   without '/' is looked up in PATH; no shell) with the program's words,
//   then the archive file as its last argument, and in its environment
//   (the control's, plus):
//     NORVAK_MESSAGE_FILE     the archive file (absolute when the archive is)
//     NORVAK_MESSAGE_PORT     the port (1-based)
//     NORVAK_MESSAGE_CALLER   who called (CallerText), empty when unknown
//     NORVAK_MESSAGE_SECONDS  the length in whole seconds (rounded)
//     NORVAK_MESSAGE_MACHINE  the program's instance (norvak.conf; the host name by default)
//     NORVAK_MESSAGE_CONTENT  sound, silence, tone or unreadable
//
// How it works:
//   One thread for the process, started with the first message.  It keeps
//   at most Limits::maxRunning programs running at once; further messages
//   wait in a queue of at most Limits::maxQueued, and a message that finds
//   the queue full gets no program (reported).  Each program runs in a
//   process group of its own, with standard input from /dev/null and its
//   standard output and error on one pipe that the thread reads: every line
//   goes to the control's standard error as "norvak: on_message: LINE"; no
//   other descriptor of the control's reaches it, and a message that finds
//   the process short of descriptors (fdbudget.h's reserve) gets no program
//   (reported).  A
//   program still running after the timeout (on_message_timeout_s, 60 s by
//   default) is sent SIGTERM, its group SIGKILL Limits::killGraceMs later,
//   and reported; one that fails (an exit status other than 0, a signal,
//   or a program that cannot be started) is reported.  Neither holds up a
//   call or another message's program.
//
// Thread-safety: Post() and WaitIdle() from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvakctl {

struct CallProgressConfig;

/// Splits an on_message line into words: blanks separate words; inside
/// '...' every character is itself; inside "..." a backslash takes the next
/// '"' or backslash as itself (and is kept before any other character);
/// outside quotes a backslash takes the next character as itself.  Quoted
/// parts join the characters around them into one word ("a"'b'c is abc).
/// False, with why in *error, for an unclosed quote or a backslash at the
/// end.
bool SplitCommandWords(const std::string& line, std::vector<std::string>* words, std::string* error);

/// What the board's settings ask of each archived message.
struct MessageActions {
    std::vector<std::string> program; ///< on_message's words; empty: none
    int timeoutMs = 60000;            ///< on_message_timeout_s
    bool discardEmpty = false;        ///< discard_empty
    /// The tones that ClassifyMessage listens for: the configuration and
    /// its country (the board's own).
    std::shared_ptr<const CallProgressConfig> tones;
    std::string country;
    /// The program's name among several (its instance; the host name by
    /// default), given to the program as NORVAK_MESSAGE_MACHINE.
    std::string machine;

    bool Any() const { return !program.empty() || discardEmpty; }
};

/// A message the board has completed.
struct ArchivedMessageInfo {
    std::string archivePath;
    int port = 0;
    std::string caller; ///< CallerText; empty: unknown
};

class MessageNotifier {
public:
    struct Limits {
        int maxRunning = 4;          ///< programs at once
        std::size_t maxQueued = 64;  ///< messages waiting for a program
        int killGraceMs = 2000;      ///< from SIGTERM to SIGKILL
        /// Where reports go (one line each, "on_message: ..." or
        /// "discard_empty: ...", without the newline); null: standard
        /// error, after "norvak: ".
        std::function<void(const std::string&)> report;
    };

    explicit MessageNotifier(Limits limits);
    /// Stops the thread once the programs it runs have ended (or been
    /// stopped by their timeout); queued messages are dropped.
    ~MessageNotifier();
    MessageNotifier(const MessageNotifier&) = delete;
    MessageNotifier& operator=(const MessageNotifier&) = delete;

    /// Queues a message (never blocks for longer than a short lock).  False
    /// when the queue is full: the message gets no program (reported).
    bool Post(const std::shared_ptr<const MessageActions>& actions, ArchivedMessageInfo message);

    /// Waits until every message posted so far is done with (its program
    /// ended or stopped).  For tests and tools.
    void WaitIdle();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// The process's notifier (created at the first use, never destroyed: its
/// programs may outlive a run of the boards).
MessageNotifier& ProcessMessageNotifier();

/// ProcessMessageNotifier().WaitIdle(), when it exists, after the
/// recording writer has completed the recordings handed to it so far (their
/// messages reach the notifier then).
void WaitForMessageNotifier();

} // namespace norvakctl
