// Command line and scenario parsing of norvak-line.
#include "tools/norvak-line/options.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "control/linesim/protocol.h"

#ifndef NORVAK_LINE_VERSION
// Fallback for a build that does not define the version itself; VersionText prints it.
#define NORVAK_LINE_VERSION "0"
#endif

namespace norvakline {
namespace {

using linesim::CallerAudio;
using linesim::CallerEnd;

// Works on the text of the path alone, so the file need not exist and symbolic links are not
// resolved. "../a.wav" against "/srv/x" becomes "/srv/a.wav". The normal form also lets
// DistinctSaves compare paths as plain strings.
std::string Absolute(const std::string& path, const std::string& base) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(base) / p;
  return p.lexically_normal().string();
}

std::string WorkingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  // The root stands in for an unreadable working directory, so that relative paths still become
  // absolute.
  return ec ? std::string("/") : p.string();
}

// Parses text as a number within min and max, both included. On failure *out keeps its value and
// *error names `what`, which lets the callers pass a key or an option as the user wrote it.
bool Number(const std::string& text, long long min, long long max, const std::string& what, int* out,
            std::string* error) {
  long long v = 0;
  if (!linesim::ParseDecimal(text, min, max, &v)) {
    *error = what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
             text + "'";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// An unknown word leaves *out alone; the message is left to the caller, because the scenario and
// the command line word it differently.
bool EndWord(const std::string& w, CallerEnd* out) {
  if (w == "hangup") *out = CallerEnd::Hangup;
  else if (w == "silent") *out = CallerEnd::Silent;
  else if (w == "talk") *out = CallerEnd::Talk;
  else return false;
  return true;
}

bool StartWord(const std::string& w, linesim::CallerStart* out) {
  if (w == "greeting") *out = linesim::CallerStart::AfterGreeting;
  else if (w == "answer") *out = linesim::CallerStart::AtAnswer;
  else return false;
  return true;
}

// Checks that hold for a call however it was described.
bool FinishCall(CallSpec& c, std::string* error) {
  // Any value from 0 up counts as a given one here, so the field must be negative while nobody has
  // set it.
  if (c.call.start == linesim::CallerStart::AtAnswer && c.call.greetingQuietMs >= 0) {
    *error = c.origin + ": the greeting's quiet does not apply when the caller talks at the answer (start answer)";
    return false;
  }
  // The flag decides, not the value, so a talk time of 0 is refused together with "talk" as well.
  if (c.call.end == CallerEnd::Talk && c.talkMsGiven) {
    *error = c.origin + ": the talk time does not apply when the caller keeps talking (end talk)";
    return false;
  }
  return true;
}

bool DistinctSaves(const std::vector<CallSpec>& calls, std::string* error) {
  std::map<std::string, std::string> seen;
  for (const CallSpec& c : calls) {
    if (c.call.savePath.empty()) continue;
    // emplace keeps the first entry when the path is already there, so it->second is the origin of
    // the earlier call and the message can name both.
    auto [it, fresh] = seen.emplace(c.call.savePath, c.origin);
    if (!fresh) {
      *error = c.origin + " and " + it->second + " save what the caller heard to the same file " + c.call.savePath;
      return false;
    }
  }
  return true;
}

}  // namespace

// Gives the time limit in seconds. A limit set by the user is returned as it is, including 0; a
// negative one means none was set, and the limit is then worked out from the calls.
int TimeoutS(const Options& o) {
  if (o.timeoutS >= 0) return o.timeoutS;
  long long latestMs = 0;
  for (const CallSpec& c : o.calls) {
    // A negative talk time means that none was given; it adds nothing here, and the margin has to
    // cover the real length.
    const long long talkMs = c.call.talkMs > 0 ? c.call.talkMs : 0;
    // Each ring counts as 5000 ms, and the LL makes the sum 64 bits wide. A call at 1500 with 10
    // rings and 3000 ms of talk ends at 54500 at the latest.
    latestMs = std::max(latestMs, c.atMs + c.call.rings * 5000LL + talkMs);
  }
  // Rounds up to whole seconds before adding the margin: 54500 ms becomes 55 s.
  return static_cast<int>((latestMs + 999) / 1000) + kDefaultTimeoutMarginS;
}

std::string VersionText() {
  return std::string("norvak-line ") + NORVAK_LINE_VERSION + " (line protocol " +
         std::to_string(linesim::kProtocolVersion) + ")\n";
}

std::string UsageText() {
  // The limits and defaults in this text are typed out, while the parsers take theirs from
  // constants. A changed constant needs its number changed here too.
  return R"(Usage: norvak-line [OPTION]... --call PORT [CALL OPTION]... [--call PORT [CALL OPTION]...]...
       norvak-line [OPTION]... --scenario FILE
       norvak-line [OPTION]... --ports
       norvak-line [OPTION]... --status
Places calls on the ports of the running simulated boards, as a caller would:
each call rings until the port answers (or the caller gives up), plays the
caller's audio, then ends as told.  Progress is printed as it happens.

Calls:
  --call PORT, --port PORT   start describing a call on PORT (from 1)
  --rings N                  ring bursts before the caller gives up (1-100, default 10)
  --from NUMBER              who calls, as the line presents the caller (a number
                             or a name, at most 256 bytes; default: unknown);
                             the boards keep it with the message
  --audio FILE.wav           the caller plays this WAV file
  --speech                   the caller plays generated speech-like sound (default)
  --silence                  the caller says nothing
  --end hangup|silent|talk   after the talk time the caller hangs up (the exchange
                             sends busy tone; default), or falls silent and stays
                             on the line; or the caller keeps talking until the
                             answering side hangs up
  --start greeting|answer    the caller starts talking once it has heard the
                             greeting (default), or at once when answered
  --greeting-quiet-ms N      the quiet after the greeting's sound that the caller
                             takes for its end (100-60000; default 2000)
  --talk-ms N                how long the caller talks, in ms (0-3600000; default:
                             the WAV's length, 5000 for --speech and --silence)
  --save-heard FILE.wav      when the call ends, save what the caller heard, from
                             the answer to the end (the greeting, its beep, the
                             line while the message was recorded), to FILE.wav
                             (--save-greeting: the same, its older name)
  --at MS                    start the call MS ms after the tool starts (default 0)
  Call options given before the first --call apply to every --call.

Other options:
  --scenario FILE            place the calls described in FILE (may be combined with --call)
  --ports                    print the number of ports and boards, and which
                             program serves them (process id, executable),
                             and exit
  --status                   print each port's kind of line, whether it can carry
                             calls (and why not), whether it is idle, ringing or
                             in a call and since when, and exit: 0 while the
                             boards' library runs, 2 otherwise (for a monitor)
  --socket PATH              the line channel's socket (default: $NORVAK_LINE_SOCKET,
                             else $XDG_RUNTIME_DIR/norvak/line.sock,
                             else /tmp/norvak-$UID/line.sock)
  --timeout SECONDS          hang up every call still going after SECONDS, and
                             name it (default: 600 s after the last call could
                             have ended: its start, rings and talk time; 0: wait
                             as long as the calls last)
  -q, --quiet                print only how each call ended
  -h, --help                 print this help and exit
  -V, --version              print the version, and which program serves the
                             line channel (process id, executable), and exit

Scenario file: one call per line, as key=value words separated by blanks;
'#' starts a comment; relative paths are taken from the file's folder.
  # at=MS port=N [rings=N] [audio=speech|silence|FILE.wav]
  #   [start=greeting|answer] [greeting_quiet_ms=N] [end=hangup|silent|talk]
  #   [talk_ms=N] [save=FILE.wav] [from=NUMBER]
  at=0    port=1 audio=speech end=hangup talk_ms=8000 save=greeting1.wav from=1133334444
  at=1500 port=2 audio=caller.wav end=silent talk_ms=3000

Exit status:
  0  every call completed (answered, then ended)
  1  the command line or the scenario is malformed, or a file is unusable
  2  no running boards (no socket, or nobody listening on it; the library is
     stopped or the program is not running)
  3  the boards rejected a request (no such port, busy port, bad path)
  4  a call did not complete (unanswered, failed, cut, timed out)
)";
}

// Who calls (--from, from=): text the line channel carries, no control
// character, at most linesim::kMaxFromBytes bytes.
static bool FromText(const std::string& value, const std::string& what, std::string* out, std::string* error) {
  if (value.empty()) {
    *error = what + " needs the caller's number";
    return false;
  }
  // The limit counts bytes, not characters: an accented letter in UTF-8 takes two.
  if (value.size() > linesim::kMaxFromBytes) {
    *error = what + " is longer than " + std::to_string(linesim::kMaxFromBytes) + " bytes";
    return false;
  }
  // The bytes are looked at as unsigned, so those of UTF-8 text from 0x80 up pass. As signed chars
  // they would be negative and count as control characters.
  for (unsigned char ch : value)
    if (ch < 0x20 || ch == 0x7F) {
      *error = what + " holds a control character";
      return false;
    }
  *out = value;
  return true;
}

// Reads one call per line and appends it to *out, behind whatever is there already. The first bad
// line ends the parsing, and calls from the lines before it stay in *out; ParseArgs hands in its
// own local list for that reason of no use to a caller after a failure.
bool ParseScenario(std::istream& in, const std::string& name, const std::string& baseDir,
                   std::vector<CallSpec>* out, std::string* error) {
  std::string line;
  int lineNo = 0;
  static const std::set<std::string> kKeys = {"at",  "port",    "rings",
                                              "audio", "start", "greeting_quiet_ms",
                                              "end",   "talk_ms", "save", "from"};
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number in a message matches the one an
    // editor shows.
    ++lineNo;
    std::string where = name + ":" + std::to_string(lineNo);
    if (line.size() > 4000) {
      *error = where + ": line too long";
      return false;
    }
    for (unsigned char ch : line) {
      // Tab and carriage return pass because the word splitting below treats them as blanks; a
      // file with CRLF line ends thus reads the same.
      if (ch == '\0' || (ch < 0x20 && ch != '\t' && ch != '\r')) {
        *error = where + ": control character in line";
        return false;
      }
    }
    // A '#' starts a comment only at the start of the line or after a blank or tab. In
    // "audio=take#2.wav # note" the first one follows 'e' and stays in the file name; the second
    // cuts the line.
    std::size_t hash = line.find('#');
    while (hash != std::string::npos && hash > 0 && line[hash - 1] != ' ' && line[hash - 1] != '\t')
      hash = line.find('#', hash + 1);
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w;
    std::map<std::string, std::string> kv;
    while (words >> w) {
      // The first '=' splits the word, so a value may hold further ones. An empty value is refused
      // here, which is why the keys below need no check for it.
      std::size_t eq = w.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == w.size()) {
        *error = where + ": expected key=value, not '" + w + "'";
        return false;
      }
      std::string key = w.substr(0, eq);
      if (!kKeys.count(key)) {
        *error = where + ": unknown key '" + key + "'";
        return false;
      }
      if (!kv.emplace(key, w.substr(eq + 1)).second) {
        *error = where + ": key '" + key + "' given twice";
        return false;
      }
    }
    // Nothing but blanks or a comment: no call, and no error.
    if (kv.empty()) continue;
    CallSpec c;
    c.origin = where;
    auto fail = [&](const std::string& m) {
      *error = where + ": " + m;
      return false;
    };
    if (!kv.count("port")) return fail("port=N is required");
    // Number and FromText put their bare message into m, and fail() sets the file and line before
    // it. Passing them `error` directly would lose the place.
    std::string m;
    if (!Number(kv["port"], 1, linesim::kMaxPort, "port", &c.call.port, &m)) return fail(m);
    // count() comes first because kv[...] would insert an empty value for a missing key. A key
    // that is absent leaves the default of CallSpec in place.
    if (kv.count("at") && !Number(kv["at"], 0, kMaxStartMs, "at", &c.atMs, &m)) return fail(m);
    if (kv.count("rings") && !Number(kv["rings"], 1, linesim::kMaxRings, "rings", &c.call.rings, &m)) return fail(m);
    if (kv.count("greeting_quiet_ms") &&
        !Number(kv["greeting_quiet_ms"], linesim::kMinGreetingQuietMs, linesim::kMaxGreetingQuietMs,
                "greeting_quiet_ms", &c.call.greetingQuietMs, &m))
      return fail(m);
    if (kv.count("talk_ms")) {
      if (!Number(kv["talk_ms"], 0, linesim::kMaxTalkMs, "talk_ms", &c.call.talkMs, &m)) return fail(m);
      c.talkMsGiven = true;
    }
    if (kv.count("audio")) {
      const std::string& a = kv["audio"];
      if (a == "speech") c.call.audio = CallerAudio::Speech;
      else if (a == "silence") c.call.audio = CallerAudio::Silence;
      else {
        // Any other word is a file name, so a file that is really called "speech" has to be
        // written "./speech".
        c.call.audio = CallerAudio::File;
        c.call.audioFile = Absolute(a, baseDir);
      }
    }
    if (kv.count("start") && !StartWord(kv["start"], &c.call.start))
      return fail("start must be greeting or answer, not '" + kv["start"] + "'");
    if (kv.count("end") && !EndWord(kv["end"], &c.call.end))
      return fail("end must be hangup, silent or talk, not '" + kv["end"] + "'");
    if (kv.count("save")) c.call.savePath = Absolute(kv["save"], baseDir);
    if (kv.count("from") && !FromText(kv["from"], "from", &c.call.from, &m)) return fail(m);
    // No fail() here: FinishCall starts its message with c.origin, which already holds the file
    // and line.
    if (!FinishCall(c, error)) return false;
    out->push_back(std::move(c));
  }
  // getline ends the loop at the end of the file and on a read error alike; only bad() tells them
  // apart. Without this check a half-read scenario would pass as a complete one.
  if (in.bad()) {
    *error = name + ": read error";
    return false;
  }
  return true;
}

// Goes through the arguments once, from left to right, and collects into a local Options; *out is
// assigned only on success. Checks that need the whole picture, such as conflicting options,
// scenario files and shared save paths, wait until the loop is done.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  const std::string cwd = WorkingDirectory();
  // What is being described: the defaults until the first --call.
  CallSpec defaults;
  defaults.origin = "defaults";
  // Turns true at the first --call and stays so. With "--rings 3 --call 1 --call 2 --rings 5",
  // call 1 rings 3 times and call 2 rings 5 times.
  bool inCall = false;
  std::set<std::string> given;  // call options given for the current call
  std::vector<std::string> scenarios;
  bool helpSeen = false, versionSeen = false, portsSeen = false, statusSeen = false;

  // The reference points into o.calls, so it must not be held across a push_back, which may move
  // the elements.
  auto current = [&]() -> CallSpec& { return inCall ? o.calls.back() : defaults; };
  auto callName = [&]() { return inCall ? o.calls.back().origin : std::string("call defaults"); };
  auto once = [&](const std::string& group) -> bool {
    // The set is emptied at each --call, so a call may override a default, but not name the same
    // option twice itself.
    if (!given.insert(group).second) {
      *error = callName() + ": " + group + " given twice";
      return false;
    }
    return true;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    // Tells "--socket=", an empty value that was given, from "--socket", whose value is the next
    // argument.
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0) {
      // Only the first '=' splits, so "--audio=a=b.wav" gives the value "a=b.wav".
      std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
        inlineValue = true;
      }
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      // Moves i past the value, so this may run only once per option. The next argument is taken
      // whatever it looks like, even if it starts with a dash.
      value = args[++i];
      return true;
    };
    auto noValue = [&]() -> bool {
      if (inlineValue) {
        *error = "option " + a + " takes no value";
        return false;
      }
      return true;
    };

    if (a == "-h" || a == "--help") {
      if (!noValue()) return false;
      helpSeen = true;
    } else if (a == "-V" || a == "--version") {
      if (!noValue()) return false;
      versionSeen = true;
    } else if (a == "-q" || a == "--quiet") {
      if (!noValue()) return false;
      o.quiet = true;
    } else if (a == "--ports") {
      if (!noValue()) return false;
      portsSeen = true;
    } else if (a == "--status") {
      if (!noValue()) return false;
      statusSeen = true;
    } else if (a == "--socket") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = "--socket needs a path";
        return false;
      }
      o.socketPath = Absolute(value, cwd);
    } else if (a == "--timeout") {
      if (!takeValue() || !Number(value, 0, kMaxTimeoutS, "--timeout", &o.timeoutS, error)) return false;
    } else if (a == "--scenario") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = "--scenario needs a file";
        return false;
      }
      // Only noted here and read after the loop, so --help and --version open no scenario, and the
      // calls of the command line come first in the list.
      scenarios.push_back(Absolute(value, cwd));
    } else if (a == "--call" || a == "--port") {
      if (!takeValue()) return false;
      // Starts from a copy of the defaults as they stand; the origin is then replaced, for example
      // by "call 3 (port 4)" for the third --call.
      CallSpec c = defaults;
      c.origin = "call " + std::to_string(o.calls.size() + 1) + " (port " + value + ")";
      if (!Number(value, 1, linesim::kMaxPort, a, &c.call.port, error)) return false;
      o.calls.push_back(std::move(c));
      // Set after the push_back, because current() and callName() take the last element as soon as
      // this is true.
      inCall = true;
      given.clear();
    } else if (a == "--from") {
      if (!takeValue() || !once("--from")) return false;
      if (!FromText(value, "--from", &current().call.from, error)) return false;
    } else if (a == "--rings") {
      if (!takeValue() || !once("--rings")) return false;
      if (!Number(value, 1, linesim::kMaxRings, "--rings", &current().call.rings, error)) return false;
    } else if (a == "--audio" || a == "--speech" || a == "--silence") {
      if (a == "--audio" ? !takeValue() : !noValue()) return false;
      // The three options share one group, as each of them sets the same field.
      if (!given.insert("audio").second) {
        *error = callName() + ": give only one of --audio, --speech and --silence";
        return false;
      }
      CallSpec& c = current();
      // Drops a file inherited from the defaults, as in "--audio a.wav --call 1 --silence".
      c.call.audioFile.clear();
      if (a == "--speech") c.call.audio = CallerAudio::Speech;
      else if (a == "--silence") c.call.audio = CallerAudio::Silence;
      else {
        if (value.empty()) {
          *error = "--audio needs a WAV file";
          return false;
        }
        c.call.audio = CallerAudio::File;
        c.call.audioFile = Absolute(value, cwd);
      }
    } else if (a == "--end") {
      if (!takeValue() || !once("--end")) return false;
      if (!EndWord(value, &current().call.end)) {
        *error = "--end must be hangup, silent or talk, not '" + value + "'";
        return false;
      }
    } else if (a == "--start") {
      if (!takeValue() || !once("--start")) return false;
      if (!StartWord(value, &current().call.start)) {
        *error = "--start must be greeting or answer, not '" + value + "'";
        return false;
      }
    } else if (a == "--greeting-quiet-ms") {
      if (!takeValue() || !once("--greeting-quiet-ms")) return false;
      if (!Number(value, linesim::kMinGreetingQuietMs, linesim::kMaxGreetingQuietMs, "--greeting-quiet-ms",
                  &current().call.greetingQuietMs, error))
        return false;
    } else if (a == "--talk-ms") {
      if (!takeValue() || !once("--talk-ms")) return false;
      if (!Number(value, 0, linesim::kMaxTalkMs, "--talk-ms", &current().call.talkMs, error)) return false;
      current().talkMsGiven = true;
    } else if (a == "--save-heard" || a == "--save-greeting") {
      // --save-greeting: the older name of --save-heard.
      if (!takeValue() || !once("--save-heard")) return false;
      if (value.empty()) {
        *error = a + " needs a file";
        return false;
      }
      // As a default, one path would go to every call, and DistinctSaves would refuse any two of
      // them.
      if (!inCall) {
        *error = a + " belongs to one call: give it after --call PORT";
        return false;
      }
      current().call.savePath = Absolute(value, cwd);
    } else if (a == "--at") {
      if (!takeValue() || !once("--at")) return false;
      if (!Number(value, 0, kMaxStartMs, "--at", &current().atMs, error)) return false;
    } else if (a == "-") {
      *error = "unexpected argument '-'";
      return false;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + args[i] + "'";
      return false;
    } else {
      *error = "unexpected argument '" + a + "' (calls are described with --call PORT)";
      return false;
    }
  }

  // Help wins over version and over everything checked below, but a malformed argument anywhere
  // has already ended the parsing with an error.
  if (helpSeen) {
    o.mode = Options::Mode::Help;
    *out = std::move(o);
    return true;
  }
  if (versionSeen) {
    o.mode = Options::Mode::Version;
    *out = std::move(o);
    return true;
  }
  // Options of a call come in any order, so conflicts between them can be judged only now.
  // Scenario calls are not in the list yet; ParseScenario checks its own.
  for (CallSpec& c : o.calls)
    if (!FinishCall(c, error)) return false;
  for (const std::string& file : scenarios) {
    std::ifstream in(file);
    if (!in) {
      *error = "cannot read scenario " + file;
      return false;
    }
    // The file's path was made absolute above, so its folder is a full base for the relative paths
    // inside the scenario.
    std::string base = std::filesystem::path(file).parent_path().string();
    if (!ParseScenario(in, file, base, &o.calls, error)) return false;
  }
  if (portsSeen && statusSeen) {
    *error = "give --ports or --status, not both";
    return false;
  }
  if (portsSeen || statusSeen) {
    // Runs after the scenarios are loaded, so their calls count here as well as those of the
    // command line.
    if (!o.calls.empty()) {
      *error = std::string(portsSeen ? "--ports" : "--status") + " places no calls; give it alone";
      return false;
    }
    o.mode = portsSeen ? Options::Mode::Ports : Options::Mode::Status;
    *out = std::move(o);
    return true;
  }
  // Also reached when scenarios were given but held nothing except blank lines and comments, hence
  // the two messages.
  if (o.calls.empty()) {
    *error = scenarios.empty() ? "no call to place: give --call PORT or --scenario FILE"
                               : "the scenario describes no call";
    return false;
  }
  // Waits for the complete list, because a call of the command line and one of a scenario may save
  // to the same file.
  if (!DistinctSaves(o.calls, error)) return false;
  *out = std::move(o);
  return true;
}

}  // namespace norvakline
