// exchange.h - the far end of the simulated lines: callers and the exchange.
//
// A port of the board whose line is of kind "sim" (the default) hangs on a
// line of a simulated telephone exchange (simline.h).  Through this interface a test, a demo or the line simulator's
// socket server places a call on a port and scripts the caller:
//
//   ringing   the exchange rings the port with the Brazilian cadence (1 s
//             on, 4 s off); the board reports OnRingDetected once per ring
//             burst.  The caller gives up after `ringsBeforeGiveUp` bursts
//             that were not answered (0: rings until answered).
//   answered  the board went off hook (Pickup).  The caller listens: the
//             greeting counts as heard once the caller has heard sound and
//             then `greetingQuietMs` of quiet (2 s, as a person waits
//             through a pause of the greeting), or after
//             `greetingTimeoutMs` without any sound.  With Start::AtAnswer
//             it does not wait.
//   talking   after `talkDelayMs` the caller's audio goes into the line:
//             a WAV file (any format the media reader opens, looped;
//             held whole up to 60 s, streamed beyond: callervoice.h),
//             speech-like sound (a 30 s loop generated once per seed), or
//             silence, for `talkMs`.
//   then      HangUp: the caller hangs up and the exchange, after the
//             configured busy delay, sends busy tone into the line until the
//             board hangs up; FallSilent: the caller stays on the line and
//             says nothing; KeepTalking: goes on talking until the board
//             hangs up.
//
// Everything the caller hears from the moment of answer (the greeting, and
// whatever else the board plays) is captured and can be saved as a WAV.
//
// Progress is reported into a queue per call that any thread may wait on
// (Call::Next); an optional callback receives the same reports on the media
// thread, with no lock of the boards held (it must return quickly and may
// call this interface).  Times are media time: milliseconds of the boards'
// clock since the call was placed, so they do not depend on the time scale.
//
// Process-wide access: RunningBoards() gives the boards of the control whose
// library runs (the last one started, when several controls run in one
// process); WatchBoards() tells when boards start and stop, so that a socket
// server can follow the library's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvakctl {

struct CallerScript {
    // Ring bursts before the caller gives up; 0: until answered.
    int ringsBeforeGiveUp = 0;

    enum class Voice { Silence, SpeechLike, WavFile };
    Voice voice = Voice::SpeechLike;
    std::string wavPath;            // Voice::WavFile
    std::uint32_t seed = 1;         // Voice::SpeechLike
    double speechLevelDbfs = -18.0; // Voice::SpeechLike

    enum class Start { AfterGreeting, AtAnswer };
    Start start = Start::AfterGreeting;
    // The quiet after the greeting's sound that the caller takes for its
    // end: long enough for a natural pause in a greeting ("Olá... [1.5 s]
    // deixe seu recado") not to be taken for its end.
    int greetingQuietMs = 2000;
    int greetingTimeoutMs = 10000;
    int talkDelayMs = 300;

    // How long the caller talks; -1: the WAV's length (5000 ms for the
    // other voices).
    int talkMs = -1;

    enum class Then { HangUp, FallSilent, KeepTalking };
    Then then = Then::HangUp;

    // When not empty, what the caller heard is written here (8 kHz 16-bit
    // mono WAV) when the call ends.
    std::string heardWavPath;
    // The capture keeps at most this much audio (0: nothing is captured).
    int maxHeardSeconds = 120;

    // Who calls, as the exchange presents it to the port (a number; what
    // the line offers as Line::Caller); empty: unknown.
    std::string caller;
};

enum class CallEvent {
    Ringing,       // value: ring burst number, from 1
    Answered,      // the board went off hook
    GreetingHeard, // value: ms of sound heard before the quiet
    Talking,       // the caller's audio starts
    CallerHungUp,  // the caller hung up (busy tone follows)
    FellSilent,    // the caller stopped talking and stays on the line
    Ended,         // value: an EndReason; always the last report
};

enum class EndReason {
    BoardHungUp = 0, // the board hung up
    GaveUp = 1,      // not answered within ringsBeforeGiveUp rings
    Shutdown = 2,    // the library was shut down
    Cancelled = 3,   // Call::Cancel before the answer
};

const char* CallEventName(CallEvent e);
const char* EndReasonName(EndReason r);

struct CallProgress {
    CallEvent event;
    int port;
    int value;
    std::int64_t mediaMs; // media time since the call was placed
};

struct CallState; // shared with the boards

// A placed call.  Thread-safe.  Holding a Call does not keep the boards.
class Call {
public:
    explicit Call(std::shared_ptr<CallState> s);
    int Port() const;

    // The next report, waiting up to `timeout` (real time).  False on timeout.
    bool Next(CallProgress* out, std::chrono::milliseconds timeout);
    // Every report so far.
    std::vector<CallProgress> History() const;
    bool Ended() const;
    // Waits (real time) until the call has ended.
    bool WaitEnded(std::chrono::milliseconds timeout) const;
    EndReason Reason() const; // meaningful once ended

    // What the caller heard since the answer (8 kHz mono).
    std::vector<std::int16_t> Heard() const;
    bool SaveHeard(const std::string& path, std::string* error) const;

    // The caller hangs up now (busy tone follows, as for Then::HangUp);
    // before the answer the call is withdrawn (Ended, Cancelled).
    void HangUp();
    // The caller stops talking and stays on the line.
    void FallSilent();

private:
    std::shared_ptr<CallState> s_;
};

enum class PlaceStatus { Ok, NoSuchPort, LineBusy, BadAudio, Stopped };

// What a port is doing, as the exchange and the board see it.
struct PortSnapshot {
    int port = 0;
    bool offHook = false;
    bool ringing = false;
    bool callPresent = false; // a caller is on the line (ringing or connected)
    bool playing = false;
    bool recording = false;
    // In a call (off hook, or a call on the line) or idle, since media ms
    // inCallSinceMs (MediaMs()); the kind of line, and whether it can carry
    // calls (board.h PortStatus).
    bool inCall = false;
    std::int64_t inCallSinceMs = 0;
    std::string kind;
    bool usable = true;
    std::string unusableReason;
    // The port's messages so far (board.h PortMessages): counts that only
    // grow, and the reasons of the last losses.
    std::int64_t messagesStarted = 0;
    std::int64_t messagesKept = 0;
    std::int64_t messagesLost = 0;
    std::int64_t greetingsFailed = 0;
    int messagesEnding = 0;
    std::string lastLoss;
    std::string lastGreetingFailure;
};

// The boards of a running control, as the simulated exchange sees them.
class Boards {
public:
    virtual ~Boards() = default;
    virtual int CardCount() const = 0;
    virtual int PortCount() const = 0;
    // True until the library is shut down.
    virtual bool Running() const = 0;
    // Places a call on port 1..PortCount(); the port must have no call and a
    // simulated line (NoSuchPort otherwise).
    // `onProgress` (may be empty) gets every report on the media thread.
    virtual PlaceStatus PlaceCall(int port, const CallerScript& script, std::shared_ptr<Call>* call,
                                  std::string* error,
                                  std::function<void(const CallProgress&)> onProgress = {}) = 0;
    virtual PortSnapshot Snapshot(int port) const = 0;
    // The last seconds of what the port's line received, while the input
    // buffer is enabled (EnableInputBuffer); empty otherwise.
    virtual std::vector<std::int16_t> InputBuffer(int port) const = 0;
    // Media milliseconds since the library started.
    virtual std::int64_t MediaMs() const = 0;
    virtual double TimeScale() const = 0; // 0 in lockstep
    // The line simulator's socket path from the configuration.
    virtual std::string LineSocketPath() const = 0;
};

class Board;

// A caller's speech-like voice for a seed and level: a loop generated once
// (on the first caller's thread) and shared by every caller that uses it; a
// few are kept.  Whoever expects callers may have them made beforehand;
// loops of different seeds are made at the same time on different threads.
std::shared_ptr<const std::vector<std::int16_t>> SpeechLoop(std::uint32_t seed, double levelDbfs);

// The simulated exchange on `board` (which it does not keep alive: once the
// board is gone, calls are refused as Stopped).
std::shared_ptr<Boards> ExchangeOf(const std::shared_ptr<Board>& board);

// Registers a started board as the process's running boards (and tells the
// watchers); it is unregistered when the board shuts down.
void PublishBoards(const std::shared_ptr<Board>& board);

// The boards of the control whose library runs (the one started last), or
// null when no library runs in this process.
std::shared_ptr<Boards> RunningBoards();

// Calls `watch` with the boards whenever a library starts and with null when
// it stops (on the thread that started or stopped it).  Returns an id for
// UnwatchBoards.  The watch is called at once with the current boards.
int WatchBoards(std::function<void(std::shared_ptr<Boards>)> watch);
void UnwatchBoards(int id);

} // namespace norvakctl
