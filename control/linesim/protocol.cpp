// Parser and formatters of the line channel's protocol (see PROTOCOL.md).
#include "control/linesim/protocol.h"

#include "control/linesim/heardfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace linesim {
namespace {

// Turns text lines of the line channel into Request and Reply structures, and such structures back
// into lines. A request passes through ParseRequest, which checks length and bytes, splits tokens,
// decodes the pairs with ParsePairs and hands the fields of CALL and CHECK to ParseCall. These
// steps look only at the text; CheckCallPaths is the separate step that touches the file system.
// EncodeValue and DecodeValue keep spaces and control bytes out of the tokens, which is what lets
// both parsers split at plain spaces. The parsers fill a local result and copy it out only on
// success, and no state is kept between calls.
ProtocolError Err(ErrCode c, std::string m) { return ProtocolError{c, std::move(m)}; }

// Returns false so that a check can fill the error and leave in one statement. A null e is
// accepted: the caller then learns only that the parse failed.
bool Fail(ProtocolError* e, ErrCode c, std::string m) {
  if (e) *e = Err(c, std::move(m));
  return false;
}

// Digits and upper-case letters are outside the key alphabet, so a key such as "Port" is a syntax
// error rather than an unknown key.
bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool IsVerbChar(char c) { return c >= 'A' && c <= 'Z'; }

// Lower-case digits are accepted too, although EncodeValue writes upper-case ones. The result is 0
// to 15, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits at single spaces; false when a token is empty (leading, trailing
// or doubled space).
bool SplitTokens(std::string_view line, std::vector<std::string_view>* out) {
  out->clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t sp = line.find(' ', start);
    std::string_view tok = line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (tok.empty()) return false;
    out->push_back(tok);
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

struct KeyValue {
  std::string key;
  std::string value;  // decoded
};

// Starts at token 1 because token 0 is the verb. The checks run from form to meaning: a token must
// look like key=value before its key is looked up in allowed, and the value is decoded last. The
// first bad token ends the parse, and out may then hold the pairs before it.
bool ParsePairs(const std::vector<std::string_view>& toks, const std::set<std::string>& allowed,
                std::map<std::string, std::string>* out, ProtocolError* e) {
  out->clear();
  for (std::size_t i = 1; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    // Only the first '=' divides the token, so a value may hold more of them: "file=/a=b" gives
    // the key "file" and the value "/a=b".
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos)
      return Fail(e, ErrCode::Syntax, "expected key=value, got '" + std::string(t) + "'");
    std::string_view key = t.substr(0, eq);
    std::string_view val = t.substr(eq + 1);
    if (key.empty()) return Fail(e, ErrCode::Syntax, "empty key in '" + std::string(t) + "'");
    for (char c : key)
      if (!IsKeyChar(c)) return Fail(e, ErrCode::Syntax, "bad key '" + std::string(key) + "'");
    std::string k(key);
    if (!allowed.count(k)) return Fail(e, ErrCode::UnknownKey, "unknown key '" + k + "'");
    if (out->count(k)) return Fail(e, ErrCode::DuplicateKey, "key '" + k + "' given twice");
    // ParseCall relies on this when it calls front() on a path: a value that is not empty here
    // also decodes to at least one byte.
    if (val.empty()) return Fail(e, ErrCode::BadValue, "empty value for '" + k + "'");
    std::string raw;
    if (!DecodeValue(val, &raw)) return Fail(e, ErrCode::BadValue, "bad %-escape in value of '" + k + "'");
    (*out)[k] = std::move(raw);
  }
  return true;
}

// An absent key counts as success and leaves *out alone. Callers therefore load *out with the
// default first, and must check required keys themselves.
bool NumberField(const std::map<std::string, std::string>& kv, const std::string& key, long long min,
                 long long max, long long* out, ProtocolError* e) {
  auto it = kv.find(key);
  if (it == kv.end()) return true;
  if (!ParseDecimal(it->second, min, max, out))
    return Fail(e, ErrCode::BadValue,
                key + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                    ", got '" + it->second + "'");
  return true;
}

// Starts from the defaults of CallRequest and overwrites only what kv names. Combinations are
// checked after the single words, since they depend on the final audio, start and end. Paths are
// tested here only for a leading '/'; CheckCallPaths does the rest on the serving machine.
bool ParseCall(const std::map<std::string, std::string>& kv, CallRequest* c, ProtocolError* e) {
  *c = CallRequest{};
  if (!kv.count("port")) return Fail(e, ErrCode::MissingKey, "port is required");
  long long v = 0;
  if (!NumberField(kv, "port", 1, kMaxPort, &v, e)) return false;
  c->port = static_cast<int>(v);
  // v carries the default into NumberField, so a request without rings keeps it. The same pattern
  // serves the two durations below.
  v = c->rings;
  if (!NumberField(kv, "rings", 1, kMaxRings, &v, e)) return false;
  c->rings = static_cast<int>(v);
  v = c->talkMs;
  if (!NumberField(kv, "talk_ms", 0, kMaxTalkMs, &v, e)) return false;
  c->talkMs = static_cast<int>(v);
  v = c->greetingQuietMs;
  if (!NumberField(kv, "greeting_quiet_ms", kMinGreetingQuietMs, kMaxGreetingQuietMs, &v, e)) return false;
  c->greetingQuietMs = static_cast<int>(v);

  if (auto it = kv.find("audio"); it != kv.end()) {
    if (it->second == "speech") c->audio = CallerAudio::Speech;
    else if (it->second == "silence") c->audio = CallerAudio::Silence;
    else if (it->second == "file") c->audio = CallerAudio::File;
    else return Fail(e, ErrCode::BadValue, "audio must be speech, silence or file, got '" + it->second + "'");
  }
  if (auto it = kv.find("start"); it != kv.end()) {
    if (it->second == "greeting") c->start = CallerStart::AfterGreeting;
    else if (it->second == "answer") c->start = CallerStart::AtAnswer;
    else return Fail(e, ErrCode::BadValue, "start must be greeting or answer, got '" + it->second + "'");
  }
  if (auto it = kv.find("end"); it != kv.end()) {
    if (it->second == "hangup") c->end = CallerEnd::Hangup;
    else if (it->second == "silent") c->end = CallerEnd::Silent;
    else if (it->second == "talk") c->end = CallerEnd::Talk;
    else return Fail(e, ErrCode::BadValue, "end must be hangup, silent or talk, got '" + it->second + "'");
  }
  // The test is for the key being present, not for its value, since greetingQuietMs has a default
  // that cannot be told from a given number. FormatRequest leaves the key out in the same case, so
  // its lines are not refused here.
  if (c->start == CallerStart::AtAnswer && kv.count("greeting_quiet_ms"))
    return Fail(e, ErrCode::BadValue, "greeting_quiet_ms does not apply to start=answer");
  if (c->end == CallerEnd::Talk && kv.count("talk_ms"))
    return Fail(e, ErrCode::BadValue, "talk_ms does not apply to end=talk");

  auto file = kv.find("file");
  if (c->audio == CallerAudio::File) {
    if (file == kv.end()) return Fail(e, ErrCode::MissingKey, "audio=file needs file=PATH");
    c->audioFile = file->second;
    if (c->audioFile.front() != '/') return Fail(e, ErrCode::BadPath, "file must be an absolute path");
  } else if (file != kv.end()) {
    return Fail(e, ErrCode::BadValue, "file is only for audio=file");
  }
  if (auto it = kv.find("from"); it != kv.end()) {
    // The size is that of the decoded text, so "%20" counts as one byte, not three.
    if (it->second.size() > kMaxFromBytes)
      return Fail(e, ErrCode::BadValue, "from is longer than " + std::to_string(kMaxFromBytes) + " bytes");
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // the test below 0x20. As it is they pass, so UTF-8 names are allowed.
    for (unsigned char ch : it->second)
      if (ch < 0x20 || ch == 0x7F) return Fail(e, ErrCode::BadValue, "from holds a control character");
    c->from = it->second;
  }
  if (auto it = kv.find("save"); it != kv.end()) {
    c->savePath = it->second;
    if (c->savePath.front() != '/') return Fail(e, ErrCode::BadPath, "save must be an absolute path");
  }
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

bool ParseDecimal(std::string_view text, long long min, long long max, long long* out) {
  // Eighteen digits at most keep the sum below within long long, whose largest value has nineteen
  // digits, so the loop needs no overflow test.
  if (text.empty() || text.size() > 18) return false;
  // "0" alone passes, while "007" and "00" do not, which leaves one spelling for each number.
  if (text.size() > 1 && text[0] == '0') return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // *out is written only after this test, so a refused text leaves the caller's value as it was.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// "a b%" becomes "a%20b%25". '=' is not escaped, because the parsers split a token at its first
// '=' only. An empty raw gives an empty text, which ParsePairs refuses as a value, so
// FormatRequest leaves out an empty save or from.
std::string EncodeValue(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // Read as unsigned so that the shift below gives an index from 0 to 15: byte 0xE9 picks hex[14]
  // and hex[9], which makes "%E9".
  for (unsigned char c : raw) {
    if (c > ' ' && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// On failure raw may hold the part decoded so far, so it is to be used only when the result is
// true.
bool DecodeValue(std::string_view enc, std::string* raw) {
  raw->clear();
  for (std::size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (c != '%') {
      raw->push_back(c);
      continue;
    }
    // Both digits must lie inside the text: for "%4" i + 2 is 2 and the size is 2, so it fails,
    // while "%41" has size 3 and passes.
    if (i + 2 >= enc.size()) return false;
    int hi = HexValue(enc[i + 1]), lo = HexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char b = static_cast<char>(hi * 16 + lo);
    // A NUL would end the string early once a path is passed on through c_str(), so the path
    // checked would differ from the text received.
    if (b == '\0') return false;
    raw->push_back(b);
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return true;
}

// The order of the checks matters: length and bytes come first, so the later error texts quote
// only printable characters of a bounded line. *out is written only when the whole request is
// valid, while the error is filled on failure alone.
bool ParseRequest(std::string_view line, Request* out, ProtocolError* e) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The added one stands for the LF that the caller has removed: 4095 bytes pass and 4096 do not.
  // A CR taken off above is not counted.
  if (line.size() + 1 > kMaxLineBytes)
    return Fail(e, ErrCode::LineTooLong, "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  if (line.empty()) return Fail(e, ErrCode::Syntax, "empty request");
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Runs before any decoding, so other bytes can reach a value only as %XX. Tabs are refused
    // here too.
    if (c < 0x20 || c > 0x7E) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "byte 0x%02X at offset %zu is not allowed", c, i);
      return Fail(e, ErrCode::Syntax, buf);
    }
  }
  std::vector<std::string_view> toks;
  if (!SplitTokens(line, &toks)) return Fail(e, ErrCode::Syntax, "tokens must be separated by single spaces");
  std::string_view verb = toks[0];
  // A lower-case "ping" is thus an unknown verb, not a syntax error, as is an upper-case word that
  // matches none of the branches below.
  for (char c : verb)
    if (!IsVerbChar(c)) return Fail(e, ErrCode::UnknownVerb, "unknown verb '" + std::string(verb) + "'");

  static const std::set<std::string> kNone;
  static const std::set<std::string> kCallKeys = {"port", "rings", "audio", "file", "start", "greeting_quiet_ms",
                                                     "talk_ms", "end", "save", "from"};
  static const std::set<std::string> kHangupKeys = {"call"};
  static const std::set<std::string> kStatusKeys = {"port"};

  Request r;
  std::map<std::string, std::string> kv;
  // The empty key set makes these verbs refuse any pair: "PING x=1" is an unknown key, and "PING
  // x" a syntax error.
  if (verb == "PING" || verb == "VERSION" || verb == "PORTS" || verb == "QUIT") {
    if (!ParsePairs(toks, kNone, &kv, e)) return false;
    r.verb = verb == "PING" ? Verb::Ping : verb == "VERSION" ? Verb::Version : verb == "PORTS" ? Verb::Ports : Verb::Quit;
  } else if (verb == "CALL" || verb == "CHECK") {
    if (!ParsePairs(toks, kCallKeys, &kv, e)) return false;
    if (!ParseCall(kv, &r.call, e)) return false;
    r.verb = verb == "CALL" ? Verb::Call : Verb::Check;
  } else if (verb == "HANGUP") {
    if (!ParsePairs(toks, kHangupKeys, &kv, e)) return false;
    auto it = kv.find("call");
    if (it == kv.end()) return Fail(e, ErrCode::MissingKey, "call is required");
    long long v = 0;
    // ParseReply uses the same upper bound for call numbers. Whether the call exists on this
    // connection is decided by the server's Handle.
    if (!ParseDecimal(it->second, 1, 999999999999999LL, &v))
      return Fail(e, ErrCode::BadValue, "call must be a call number, got '" + it->second + "'");
    r.callNo = static_cast<std::uint64_t>(v);
    r.verb = Verb::Hangup;
  } else if (verb == "STATUS") {
    if (!ParsePairs(toks, kStatusKeys, &kv, e)) return false;
    auto it = kv.find("port");
    if (it == kv.end()) return Fail(e, ErrCode::MissingKey, "port is required");
    long long v = 0;
    // Only the protocol's limit applies here; the server compares the number with the ports it
    // really has.
    if (!ParseDecimal(it->second, 1, kMaxPort, &v))
      return Fail(e, ErrCode::BadValue, "port must be 1.." + std::to_string(kMaxPort) + ", got '" + it->second + "'");
    r.port = static_cast<int>(v);
    r.verb = Verb::Status;
  } else {
    return Fail(e, ErrCode::UnknownVerb, "unknown verb '" + std::string(verb) + "'");
  }
  *out = std::move(r);
  return true;
}

// Checks the state at this moment only; nothing is held open for the later use of the file. The
// server reaches it through ValidateCall on a worker thread, so a slow file system does not stall
// its poll loop.
bool CheckCallPaths(const CallRequest& c, ProtocolError* e) {
  if (c.audio == CallerAudio::File) {
    const std::string& p = c.audioFile;
    // Repeated from ParseCall because a CallRequest can also be filled in without the parser.
    // empty() must come first, as front() needs a character.
    if (p.empty() || p.front() != '/') return Fail(e, ErrCode::BadPath, "file must be an absolute path");
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted for playing, unlike a
    // link at the save path.
    if (::stat(p.c_str(), &st) != 0) return Fail(e, ErrCode::BadPath, "file " + p + ": " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Fail(e, ErrCode::BadPath, "file " + p + ": not a regular file");
    // Opening the file tests that it can really be read. O_NONBLOCK keeps the open from waiting
    // should the path have become a FIFO since stat, and O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail(e, ErrCode::BadPath, "file " + p + ": " + ErrnoText(errno));
    ::close(fd);
  }
  if (!c.savePath.empty()) {
    std::string why;
    if (!CheckSavePath(c.savePath, &why)) return Fail(e, ErrCode::BadPath, why);
  }
  return true;
}

const char* AudioWord(CallerAudio a) {
  // There is no default label, so compilers that check switches can point out an enumerator added
  // later. The return after the switch covers a value outside the enum.
  switch (a) {
    case CallerAudio::Speech: return "speech";
    case CallerAudio::Silence: return "silence";
    case CallerAudio::File: return "file";
  }
  return "speech";
}

const char* StartWord(CallerStart s) { return s == CallerStart::AtAnswer ? "answer" : "greeting"; }

const char* EndWord(CallerEnd x) {
  switch (x) {
    case CallerEnd::Hangup: return "hangup";
    case CallerEnd::Silent: return "silent";
    case CallerEnd::Talk: return "talk";
  }
  return "hangup";
}

const char* MessageWord(MessageOutcome m) {
  switch (m) {
    case MessageOutcome::Kept: return "kept";
    case MessageOutcome::Lost: return "lost";
    case MessageOutcome::None: return "none";
    case MessageOutcome::Unknown: break;
  }
  return "unknown";
}

const char* ActivityWord(PortActivity a) {
  switch (a) {
    case PortActivity::Idle: return "idle";
    case PortActivity::Ringing: return "ringing";
    case PortActivity::InCall: return "call";
  }
  return "idle";
}

// An empty kind is sent as "?" so that the field has a value. The reason appears only for an
// unusable port that has one, and a negative duration is sent as 0.
std::string FormatPortReport(int port, const PortReport& r) {
  std::string s = "OK port=" + std::to_string(port) + " kind=" + EncodeValue(r.kind.empty() ? "?" : r.kind) +
                  " usable=" + (r.usable ? "yes" : "no");
  if (!r.usable && !r.reason.empty()) s += " reason=" + EncodeValue(r.reason);
  s += std::string(" state=") + ActivityWord(r.activity) + " for_ms=" + std::to_string(std::max<std::int64_t>(0, r.forMs));
  return s;
}

const char* ResultWord(CallResult r) {
  switch (r) {
    case CallResult::Completed: return "completed";
    case CallResult::Unanswered: return "unanswered";
    case CallResult::Failed: return "failed";
    case CallResult::Cancelled: return "cancelled";
  }
  return "failed";
}

// Writes the defaults out as well, so the line does not depend on the reader having the same ones.
// Keys that ParseCall would refuse in combination are left out: for instance, end=talk gives no
// talk_ms.
std::string FormatRequest(const Request& r) {
  switch (r.verb) {
    case Verb::Ping: return "PING";
    case Verb::Version: return "VERSION";
    case Verb::Ports: return "PORTS";
    case Verb::Quit: return "QUIT";
    case Verb::Hangup: return "HANGUP call=" + std::to_string(r.callNo);
    case Verb::Status: return "STATUS port=" + std::to_string(r.port);
    case Verb::Call:
    case Verb::Check: {
      const CallRequest& c = r.call;
      std::string s = r.verb == Verb::Call ? "CALL" : "CHECK";
      s += " port=" + std::to_string(c.port);
      s += " rings=" + std::to_string(c.rings);
      s += std::string(" audio=") + AudioWord(c.audio);
      if (c.audio == CallerAudio::File) s += " file=" + EncodeValue(c.audioFile);
      s += std::string(" start=") + StartWord(c.start);
      // A negative number has no form that ParseDecimal accepts, so it is left out and the
      // receiver's default applies.
      if (c.start == CallerStart::AfterGreeting && c.greetingQuietMs >= 0)
        s += " greeting_quiet_ms=" + std::to_string(c.greetingQuietMs);
      s += std::string(" end=") + EndWord(c.end);
      if (c.end != CallerEnd::Talk && c.talkMs >= 0) s += " talk_ms=" + std::to_string(c.talkMs);
      if (!c.savePath.empty()) s += " save=" + EncodeValue(c.savePath);
      if (!c.from.empty()) s += " from=" + EncodeValue(c.from);
      return s;
    }
  }
  return "PING";
}

std::string FormatError(const ProtocolError& e) {
  std::string m = e.message;
  // The message is the free text at the end of the line, not percent-encoded, so a line break
  // inside it would split the reply in two. Replacing such bytes keeps it one line.
  for (char& c : m)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  // With "ERR ", a three-digit code and a space the line is at most 1032 bytes, well inside
  // kMaxLineBytes.
  if (m.size() > 1024) m.resize(1024);
  return "ERR " + std::to_string(static_cast<int>(e.code)) + " " + m;
}

std::string FormatEvent(std::uint64_t n, const CallEvent& ev) {
  std::string head = "EVENT call=" + std::to_string(n) + " ";
  switch (ev.kind) {
    case CallEventKind::Ringing: return head + "ringing ring=" + std::to_string(ev.ring);
    case CallEventKind::Answered: return head + "answered";
    case CallEventKind::GreetingHeard: return head + "greeting_heard sound_ms=" + std::to_string(ev.heardMs);
    case CallEventKind::Talking: return head + "talking";
    case CallEventKind::Silent: return head + "silent";
    case CallEventKind::HungUp: return head + "hungup by=" + (ev.byCaller ? "caller" : "machine");
    case CallEventKind::Saved:
      return head + "saved path=" + EncodeValue(ev.path) + " heard_ms=" + std::to_string(ev.heardMs);
    case CallEventKind::Ended: {
      // The end of a call has its own first word, so head is not used and a client can tell the
      // last line of a call without looking at an event name.
      std::string s = "END call=" + std::to_string(n) + " result=" + ResultWord(ev.result);
      // Cut before encoding: 512 bytes grow to at most 1536 when each becomes %XX, which leaves
      // the line below kMaxLineBytes.
      if (!ev.reason.empty()) s += " reason=" + EncodeValue(ev.reason.substr(0, 512));
      // Only a loss is told: a completed call's line stays as it was.
      if (ev.message == MessageOutcome::Lost) s += std::string(" message=") + MessageWord(ev.message);
      return s;
    }
  }
  return head + "unknown";
}

// "EVENT call=7 ringing ring=2" gives callNo 7, event "ringing" and the field ring=2. Unlike in
// requests, keys are not compared with a fixed set, so a client can still read a reply with fields
// it does not know. A repeated key keeps its last value.
bool ParseReply(std::string_view line, Reply* out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Reply r;
  std::size_t sp = line.find(' ');
  std::string_view head = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  if (head == "ERR") {
    r.kind = Reply::Kind::Err;
    std::size_t sp2 = rest.find(' ');
    long long code = 0;
    // A missing code leaves an empty text here, which ParseDecimal refuses, so a bare "ERR" is not
    // a reply.
    if (!ParseDecimal(rest.substr(0, sp2), 100, 999, &code)) return false;
    r.errCode = static_cast<int>(code);
    r.message = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
    *out = std::move(r);
    return true;
  }
  if (head == "OK") r.kind = Reply::Kind::Ok;
  else if (head == "EVENT") r.kind = Reply::Kind::Event;
  else if (head == "END") r.kind = Reply::Kind::End;
  else return false;
  std::vector<std::string_view> toks;
  if (!rest.empty()) {
    if (!SplitTokens(rest, &toks)) return false;
  }
  bool haveCall = false;
  for (std::string_view t : toks) {
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
      // The first bare word after the call number is the event's name, so FormatEvent must write
      // call= before it. Other bare words become fields with an empty value: "OK pong" gives the
      // field "pong".
      if (r.kind == Reply::Kind::Event && r.event.empty() && haveCall) r.event = std::string(t);
      else r.fields[std::string(t)] = "";
      continue;
    }
    std::string val;
    if (!DecodeValue(t.substr(eq + 1), &val)) return false;
    std::string key(t.substr(0, eq));
    // In an OK reply the number stays an ordinary field: "OK call=7" gives fields["call"] = "7"
    // and leaves callNo at 0.
    if (key == "call" && r.kind != Reply::Kind::Ok && !haveCall) {
      long long n = 0;
      if (!ParseDecimal(val, 1, 999999999999999LL, &n)) return false;
      r.callNo = static_cast<std::uint64_t>(n);
      haveCall = true;
      continue;
    }
    r.fields[key] = std::move(val);
  }
  // An event or end that names no call could not be matched to one, so the line is refused.
  if ((r.kind == Reply::Kind::Event || r.kind == Reply::Kind::End) && !haveCall) return false;
  if (r.kind == Reply::Kind::Event && r.event.empty()) return false;
  *out = std::move(r);
  return true;
}

}  // namespace linesim
