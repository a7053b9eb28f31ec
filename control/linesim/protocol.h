// The line channel's text protocol: requests, replies and events, one per
// line.  PROTOCOL.md beside this file is the reference; this header holds
// the parser and the formatters that both sides use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "control/linesim/backend.h"

namespace linesim {

inline constexpr int kProtocolVersion = 1;
// Compatible additions within the version: 2 names the serving process in
// VERSION (pid, exe) and lets the server close idle connections and refuse
// clients with a line that answers no request; 3 tells in END that the
// answering side's message was not kept (message=lost); 4 lets CALL and
// CHECK name the caller (from=); 5 adds STATUS, a port's kind, usability
// and activity.
inline constexpr int kProtocolRevision = 5;
// A line, its LF included, is at most this long, in either direction.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Limits of the numeric values of a CALL.
inline constexpr int kMaxPort = 65535;
inline constexpr int kMaxRings = 100;
inline constexpr int kMaxTalkMs = 3600000;
inline constexpr int kMinGreetingQuietMs = 100;
inline constexpr int kMaxGreetingQuietMs = 60000;
// The longest caller (from=), in bytes once decoded.
inline constexpr std::size_t kMaxFromBytes = 256;

enum class ErrCode : int {
  Syntax = 400,        // bytes or layout that the grammar does not allow
  UnknownVerb = 401,
  UnknownKey = 402,
  BadValue = 403,      // not a number, out of range, not one of the words
  MissingKey = 404,
  DuplicateKey = 405,
  NoSuchPort = 406,
  BadPath = 407,
  LineTooLong = 408,
  PortBusy = 409,
  NoSuchCall = 410,
  Failed = 500,        // the boards refused for another reason
  Unavailable = 503,   // the boards are not running, or too many clients
};

struct ProtocolError {
  ErrCode code = ErrCode::Syntax;
  std::string message;
};

enum class Verb { Ping, Version, Ports, Call, Check, Hangup, Quit, Status };

struct Request {
  Verb verb = Verb::Ping;
  CallRequest call;          // Call, Check
  std::uint64_t callNo = 0;  // Hangup: the call number the server gave
  int port = 0;              // Status
};

// Parses one request line, given without its LF (a single CR before the LF
// is tolerated and must already be removed or still be there: both work).
// Checks the grammar and the values alone; the port count and the file
// system are the server's to check (CheckCallPaths).
bool ParseRequest(std::string_view line, Request* out, ProtocolError* error);

// Checks the paths of a call on this machine: audioFile must be an
// absolute path of an existing regular file that can be read; savePath as
// CheckSavePath (heardfile.h) says: absolute, in an existing writable
// directory, naming nothing or a WAV of the user's that may be replaced.
bool CheckCallPaths(const CallRequest& call, ProtocolError* error);

// Formats a request as one line, without the LF.
std::string FormatRequest(const Request& request);

// Server lines, without the LF.
std::string FormatError(const ProtocolError& error);
std::string FormatEvent(std::uint64_t callNo, const CallEvent& event);
// STATUS's reply: "OK port=N kind=K usable=yes|no [reason=R] state=S for_ms=M".
std::string FormatPortReport(int port, const PortReport& report);

// Word forms used on the wire.
const char* AudioWord(CallerAudio a);
const char* StartWord(CallerStart s);
const char* EndWord(CallerEnd e);
const char* ResultWord(CallResult r);
const char* MessageWord(MessageOutcome m);
const char* ActivityWord(PortActivity a);  // "idle", "ringing", "call"

// Values travel percent-encoded: a byte outside '!'..'~', and '%' itself,
// become %XX (two upper-case hex digits).
std::string EncodeValue(std::string_view raw);
// Returns false for a malformed escape or an encoded NUL byte.
bool DecodeValue(std::string_view encoded, std::string* raw);

// A line from the server as the client sees it.
struct Reply {
  enum class Kind { Ok, Err, Event, End };
  Kind kind = Kind::Ok;
  int errCode = 0;                           // Err
  std::string message;                       // Err: the text after the code
  std::uint64_t callNo = 0;                  // Event, End
  std::string event;                         // Event: its name
  std::map<std::string, std::string> fields; // key=value pairs, decoded
};

bool ParseReply(std::string_view line, Reply* out);

// Strict decimal: digits only, no sign, no leading zero (but "0"), value
// within [min, max].
bool ParseDecimal(std::string_view text, long long min, long long max,
                  long long* out);

}  // namespace linesim
