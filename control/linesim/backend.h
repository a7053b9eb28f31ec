// The abstract far end behind the line channel: whatever can place a call on
// a port of the boards and report how it goes.  The server translates the
// channel's requests into calls on this interface; the simulated exchange
// implements it for the running control, tests implement it with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace linesim {

// The backend's own handle of a call; 0 means "no call".
using CallId = std::uint64_t;
inline constexpr CallId kNoCall = 0;

// What the caller plays into the line once the call is answered.
enum class CallerAudio {
  Speech,   // generated speech-like sound
  Silence,  // nothing: digital silence
  File,     // a WAV file (CallRequest::audioFile)
};

// When the caller starts talking.
enum class CallerStart {
  AfterGreeting,  // once the greeting has been heard (sound, then quiet)
  AtAnswer,       // at once, over the greeting
};

// How the caller ends the call.
enum class CallerEnd {
  Hangup,  // talks for talkMs, then hangs up; the exchange sends busy tone
  Silent,  // talks for talkMs, then falls silent and stays on the line
  Talk,    // keeps talking until the answering side hangs up
};

struct CallRequest {
  int port = 0;                        // 1 .. PortCount()
  int rings = 10;                      // ring bursts before the caller gives up
  CallerAudio audio = CallerAudio::Speech;
  std::string audioFile;               // absolute path, only with File
  CallerStart start = CallerStart::AfterGreeting;
  int greetingQuietMs = -1;            // AfterGreeting: the quiet after the
                                       // greeting's sound that the caller
                                       // takes for its end; -1: the
                                       // exchange's default (2000 ms)
  int talkMs = -1;                     // Hangup / Silent: how long the caller
                                       // talks; -1: the file's length (5000
                                       // ms for the other audio)
  CallerEnd end = CallerEnd::Hangup;
  std::string savePath;                // absolute path for what the caller
                                       // heard (WAV), empty: not saved
  std::string from;                    // who calls, as the line presents
                                       // it (a number, a name); empty:
                                       // unknown
};

enum class CallEventKind {
  Ringing,   // a ring burst started; ring = its number, from 1
  Answered,  // the answering side went off hook
  GreetingHeard,  // the caller has heard the greeting; heardMs: its sound
  Talking,   // the caller's audio starts
  Silent,    // the caller fell silent (CallerEnd::Silent)
  HungUp,    // a side hung up; byCaller tells which
  Saved,     // what the caller heard was written to savePath; heardMs
  Ended,     // the call is over; result (and reason) tell how.  Always last.
};

enum class CallResult {
  Completed,   // answered, then ended by either side
  Unanswered,  // the caller gave up after the rings
  Failed,      // the backend could not carry the call on (reason)
  Cancelled,   // ended on request (EndCall) before it completed
};

// What became of the message that the answering side recorded of an
// answered call (the recordings of the call's port while it lasted).
enum class MessageOutcome {
  Unknown,  // not told (a call never answered, a backend that cannot know)
  Kept,     // recorded, and its files completed
  Lost,     // a recording could not be made or was cut by a write error:
            // the call ends Failed
  None,     // the answering side recorded nothing and nothing failed
};

struct CallEvent {
  CallEventKind kind = CallEventKind::Ringing;
  int ring = 0;                  // Ringing
  bool byCaller = false;         // HungUp
  std::int64_t heardMs = 0;      // Saved: length of the saved audio;
                                 // GreetingHeard: ms of sound heard
  std::string path;              // Saved
  CallResult result = CallResult::Completed;  // Ended
  std::string reason;            // Ended (Failed, Cancelled): free text
  MessageOutcome message = MessageOutcome::Unknown;  // Ended: the answering side's message
};

// Why PlaceCall refused a call.
enum class PlaceError {
  None,
  NoSuchPort,    // port outside 1 .. PortCount()
  PortBusy,      // the port's line already carries a call
  BadPath,       // audioFile or savePath unusable
  Unavailable,   // the boards are not running
  Failed,        // anything else
};

// What a port is doing, as STATUS tells it.
enum class PortActivity {
  Idle,     // no call on the line, on hook
  Ringing,  // a call rings the port
  InCall,   // off hook, or a connected call on the line
};

struct PortReport {
  std::string kind;            // the kind of line ("sim", "sip")
  bool usable = true;          // the line can carry calls
  std::string reason;          // why not (a refused registration, ...)
  PortActivity activity = PortActivity::Idle;
  std::int64_t forMs = 0;      // how long idle, or in a call (media time)
};

// Receives the events of one call.  May be called from any thread, also
// from inside PlaceCall, never concurrently for the same call; events of a
// call arrive in order and Ended is the last one.
using CallEventSink = std::function<void(const CallEvent&)>;

class LineBackend {
 public:
  virtual ~LineBackend() = default;

  virtual int PortCount() const = 0;
  virtual int BoardCount() const = 0;

  // Places a call.  Returns its id, or kNoCall and fills *error and
  // *message (either may be null) when the call is refused; a refused call
  // changes nothing and its sink is never called.
  virtual CallId PlaceCall(const CallRequest& request, CallEventSink sink,
                           PlaceError* error, std::string* message) = 0;

  // The checks of PlaceCall that depend on the request alone (its audio
  // file, for instance), without placing anything: false, with *error and
  // *message (either may be null), when PlaceCall would refuse the request
  // whatever the state of the port.  The channel's CHECK answers by it.
  virtual bool CheckCall(const CallRequest& request, PlaceError* error, std::string* message) const {
    (void)request;
    (void)error;
    (void)message;
    return true;
  }

  // What port 1..PortCount() is doing: false when the backend cannot tell
  // (the channel's STATUS then answers 500).
  virtual bool ReportPort(int port, PortReport* report) const {
    (void)port;
    (void)report;
    return false;
  }

  // Makes the caller hang up now.  The call's remaining events (HungUp,
  // Saved, Ended with Cancelled or Completed) still reach its sink.
  // Returns false when the call is unknown or already over.
  virtual bool EndCall(CallId id) = 0;
};

}  // namespace linesim
