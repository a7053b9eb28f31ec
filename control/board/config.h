// config.h - the configuration of the simulated boards (norvak.conf).
//
// Where norvak.conf is found: paths.h; the reference of every key and of
// the order is the norvak.conf(5) page (docs/man/norvak.conf.5.scd).
//
// norvak.conf: "key = value" lines; a line whose first character (after
// blanks) is '#' is a comment, and a comment must be on a line of its own (a
// '#' after a blank later in a line, or at the start of a value, is refused,
// so that no value ends where it was not meant to); a UTF-8 byte-order mark at the start of the file is
// taken as nothing.  Unknown keys, and a key given twice, are errors (so
// that a typo does not go unnoticed).  Keys and defaults:
//   boards = 2              boards installed (1..64)
//   ports_per_board = 4     ports on each board (1..1024)
//   time_scale = 1          1 real time; N runs the media clock N times
//                           faster; "lockstep" runs it as fast as it can and
//                           waits, before each frame, until every event
//                           posted so far has been delivered and the
//                           apartment's thread is back at its queue
//   media_threads = 1       threads that run the media clock (ports shared
//                           among them)
//   country =               call-progress country of the exchange's tones
//                           (empty: the configuration's default country)
//   tone_level_dbfs = -13   level of the exchange's tones
//   busy_delay_ms = 500     from the caller's hang-up to the busy tone
//   busy_tone_ms = 40000    how long the exchange then sends busy tone
//                           before the line falls silent (0: until the
//                           board hangs up)
//   disconnect_release_ms = 60000
//                           disconnect supervision: a port still off hook
//                           this long after its far end has gone is put on
//                           hook by the board (0: never)
//   instance =              this program's name among several that share
//                           a number or an archive folder, carried in every
//                           archived file's name and ISRC string (1 to 32
//                           of A-Z a-z 0-9 . _ -, no leading dot; empty: the
//                           host name up to its first dot, InstanceName())
//   archive =               message archive folder (empty: beside the
//                           message, named after it: gravacao.wav ->
//                           gravacao_arquivo); a relative path is taken
//                           relative to the folder of the message file;
//                           "~" and "$XDG_DATA_HOME" at its start are
//                           expanded; an installed program's default is
//                           $XDG_DATA_HOME/pelmora/gravacao_arquivo
//   keep_messages = 0       archive retention: keep the last N messages
//                           (0: any number), applied when a recording ends,
//                           to this instance's messages only
//   keep_days = 0           archive retention: keep the messages of the last
//                           N days (0: any age)
//   line_socket =           Unix socket of the line simulator;
//                           $NORVAK_LINE_SOCKET, when set, is served in
//                           its place (empty:
//                           $XDG_RUNTIME_DIR/norvak/line.sock, else
//                           /tmp/norvak-<uid>/line.sock)
//   lines = sim             the kind of line every board's ports hang on
//                           (sim: the simulated exchange)
//   lines.N = KIND          the kind of line of board N's ports (1..boards)
//   on_message =            a program run for each new message once it is
//                           archived: PROGRAM [ARGUMENTS], split into words
//                           as SplitCommandWords says (onmessage.h), run
//                           directly with the archive file as its last
//                           argument and NORVAK_MESSAGE_* in its environment
//                           (empty: none)
//   on_message_timeout_s = 60
//                           how long the program may run (1..86400) before
//                           it is stopped (SIGTERM, then SIGKILL)
//   discard_empty = no      yes: a message of only silence or tone is
//                           removed from the archive (and gets no program)
//   sip.KEY = VALUE         a setting of every SIP line (kind "sip"), and
//   sip.PORT.KEY = VALUE    of the SIP line of one port: mode, listen,
//                           transport, allow, trust_identity, registrar, user, auth_user,
//                           domain, password_file, register_expires_s,
//                           rtp_address, rtp_ports, symmetric_rtp (see
//                           control/README.md)
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvakctl {

struct BoardConfig {
    int boards = 2;
    int portsPerBoard = 4;
    double timeScale = 1.0; // ignored when lockstep
    bool lockstep = false;
    int mediaThreads = 1;
    std::string country;
    int countryLine = 0; // line of norvak.conf that set country (0: none)
    double toneLevelDbfs = -13.0;
    int busyDelayMs = 500;
    int busyToneMs = 40000;          // 0: until the board hangs up
    int disconnectReleaseMs = 60000; // 0: no disconnect supervision
    std::string instance; // empty: the host name (InstanceName())
    std::string archive;
    int archiveLine = 0;  // line of norvak.conf that set archive (0: none)
    int keepMessages = 0; // 0: any number
    int keepDays = 0;     // 0: any age
    std::string lineSocket;
    std::string lines = "sim";               // the kind of line of every board
    std::map<int, std::string> boardLines;   // board (1-based) -> its kind
    // The SIP lines' settings, in the order given: "sip.KEY" (every SIP
    // line) and "sip.PORT.KEY" (one port), stored without "sip."
    // (control/lines/sip/sipline.h).
    std::vector<std::pair<std::string, std::string>> sip;
    // What follows each archived message (control/board/onmessage.h).
    std::vector<std::string> onMessage; // on_message split into words; empty: none
    int onMessageTimeoutS = 60;
    bool discardEmpty = false;

    int PortCount() const { return boards * portsPerBoard; }
    // The kind of line port 1..PortCount() hangs on.
    std::string LineKindOf(int port) const
    {
        auto it = boardLines.find((port - 1) / portsPerBoard + 1);
        return it == boardLines.end() ? lines : it->second;
    }
};

// Parses norvak.conf text; false with "line N: ..." in *error.
bool ParseBoardConfig(const std::string& text, BoardConfig* config, std::string* error);
// Reads the file; a missing file gives the defaults (true); a file that
// exists but cannot be read is an error ("path: system error").
bool LoadBoardConfig(const std::string& path, BoardConfig* config, std::string* error);

// The host's name as an instance name: up to its first dot, other
// characters than A-Z a-z 0-9 _ - made '-', at most 32; "norvak" when
// that leaves none.
std::string DefaultInstanceName();
// The instance of this configuration: `instance`, else DefaultInstanceName().
std::string InstanceName(const BoardConfig& config);

// The archive folder of norvak.conf, where it is known before any message
// (absolute once "~" and "$XDG_DATA_HOME" are expanded): it must be a
// folder the messages can be written into, or one that can be made (its
// nearest existing folder is writable).  false with "line N: archive: why"
// in *error.  A relative folder is relative to each message's own folder
// and is not looked at here.
bool CheckArchiveSetting(const BoardConfig& config, std::string* error);
// Why the folder dir cannot hold the archive ("DIR: a file, not a folder",
// ...); empty when it can.
std::string ArchiveFolderProblem(const std::string& dir);

} // namespace norvakctl
