// Fuzzes the line channel's protocol (protocol.h) with one line per input:
// the request parser, the reply parser and the value encoding.  Beyond "no
// crash" it checks that a parsed request is within the documented ranges,
// that FormatRequest of it parses back to the same request, that every
// refusal carries one of the documented error codes and survives the trip
// through an ERR line, and that EncodeValue and DecodeValue undo each other.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/linesim/protocol.h"
#include "tests/fuzz/fuzz_check.h"

using namespace linesim;

namespace {

// Feeds each input unchanged to four independent checks: request parsing, reply parsing, value
// encoding and decimal parsing. What is accepted is tested against the ranges and, for requests
// and values, formatted and parsed again; a refused request must give an error that survives as an
// ERR line. The helpers up to DocumentedParseError state what counts as valid or equal, and
// FUZZ_CHECK reports a violation. No state is kept from one input to the next.
bool Printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool SameCall(const CallRequest& a, const CallRequest& b) {
  return a.port == b.port && a.rings == b.rings && a.audio == b.audio && a.audioFile == b.audioFile &&
         a.start == b.start && a.talkMs == b.talkMs && a.end == b.end && a.savePath == b.savePath;
}

bool SameRequest(const Request& a, const Request& b) {
  if (a.verb != b.verb) return false;
  // Only the fields that the verb uses are compared; the others carry no meaning for it.
  if (a.verb == Verb::Hangup) return a.callNo == b.callNo;
  if (a.verb == Verb::Call || a.verb == Verb::Check) return SameCall(a.call, b.call);
  return true;
}

void CheckRanges(const Request& r) {
  if (r.verb == Verb::Hangup) FUZZ_CHECK(r.callNo >= 1, "call number %llu", (unsigned long long)r.callNo);
  if (r.verb != Verb::Call && r.verb != Verb::Check) return;
  const CallRequest& c = r.call;
  FUZZ_CHECK(c.port >= 1 && c.port <= kMaxPort, "port %d", c.port);
  FUZZ_CHECK(c.rings >= 1 && c.rings <= kMaxRings, "rings %d", c.rings);
  // -1 stands for a length that was not given; 0 is a valid length of its own.
  FUZZ_CHECK(c.talkMs == -1 || (c.talkMs >= 0 && c.talkMs <= kMaxTalkMs), "talk_ms %d", c.talkMs);
  // A caller who keeps talking has no talking time, so the two may not be combined.
  FUZZ_CHECK(c.end != CallerEnd::Talk || c.talkMs == -1, "talk_ms %d with end=talk", c.talkMs);
  if (c.audio == CallerAudio::File)
    FUZZ_CHECK(!c.audioFile.empty() && c.audioFile.front() == '/', "file '%s'", c.audioFile.c_str());
  else
    FUZZ_CHECK(c.audioFile.empty(), "file '%s' without audio=file", c.audioFile.c_str());
  FUZZ_CHECK(c.savePath.empty() || c.savePath.front() == '/', "save '%s'", c.savePath.c_str());
  FUZZ_CHECK(c.audioFile.find('\0') == std::string::npos && c.savePath.find('\0') == std::string::npos,
             "NUL byte in a path");
}

// The codes that parsing alone may give; any other code on a refused line is a failure.
bool DocumentedParseError(ErrCode c) {
  switch (c) {
    case ErrCode::Syntax: case ErrCode::UnknownVerb: case ErrCode::UnknownKey: case ErrCode::BadValue:
    case ErrCode::MissingKey: case ErrCode::DuplicateKey: case ErrCode::BadPath: case ErrCode::LineTooLong:
      return true;
    default:
      return false;
  }
}

void FuzzRequest(std::string_view line) {
  Request r;
  ProtocolError e;
  if (ParseRequest(line, &r, &e)) {
    CheckRanges(r);
    std::string again = FormatRequest(r);
    FUZZ_CHECK(Printable(again), "formatted request is not printable");
    // The added 1 is the LF, which counts towards the limit. A formatted request that has grown
    // past the limit is not parsed back.
    if (again.size() + 1 <= kMaxLineBytes) {
      Request r2;
      ProtocolError e2;
      FUZZ_CHECK(ParseRequest(again, &r2, &e2), "'%s' does not parse back: %s", again.c_str(), e2.message.c_str());
      FUZZ_CHECK(SameRequest(r, r2), "'%s' parses back to another request", again.c_str());
      // Compares the text rather than the fields: formatting, parsing and formatting again must
      // give the same line.
      FUZZ_CHECK(FormatRequest(r2) == again, "formatting is not stable for '%s'", again.c_str());
    }
    return;
  }
  FUZZ_CHECK(DocumentedParseError(e.code), "undocumented error code %d", static_cast<int>(e.code));
  FUZZ_CHECK(!e.message.empty(), "error %d without a message", static_cast<int>(e.code));
  std::string errLine = FormatError(e);
  FUZZ_CHECK(Printable(errLine) && errLine.size() + 1 <= kMaxLineBytes, "ERR line not printable or too long");
  Reply reply;
  FUZZ_CHECK(ParseReply(errLine, &reply), "'%s' is not a reply", errLine.c_str());
  // The reply holds the code as a plain number, hence the cast.
  FUZZ_CHECK(reply.kind == Reply::Kind::Err && reply.errCode == static_cast<int>(e.code), "ERR line lost its code");
}

void FuzzReply(std::string_view line) {
  Reply r;
  if (!ParseReply(line, &r)) return;
  switch (r.kind) {
    case Reply::Kind::Err:
      FUZZ_CHECK(r.errCode >= 100 && r.errCode <= 999, "error code %d", r.errCode);
      break;
    case Reply::Kind::Event:
      // An event needs both a name and a call number, so it falls through to the check it shares
      // with END.
      FUZZ_CHECK(!r.event.empty(), "event without a name");
      [[fallthrough]];
    case Reply::Kind::End:
      FUZZ_CHECK(r.callNo >= 1, "event of call 0");
      break;
    case Reply::Kind::Ok:
      break;
  }
}

void FuzzValues(std::string_view bytes) {
  std::string raw;
  if (DecodeValue(bytes, &raw)) {
    // %00 is refused; a NUL byte comes out only where one went in.
    FUZZ_CHECK(raw.find('\0') == std::string::npos || bytes.find('\0') != std::string_view::npos,
               "decoded a NUL byte from an escape");
    // Encoding is tried only on values without a NUL, since its escape would be refused on
    // decoding.
    if (raw.find('\0') == std::string::npos) {
      std::string enc = EncodeValue(raw), back;
      FUZZ_CHECK(DecodeValue(enc, &back) && back == raw, "encode/decode of a decoded value");
    }
  }
  if (bytes.find('\0') == std::string_view::npos) {
    std::string enc = EncodeValue(bytes), back;
    // Allows 0x21 to 0x7E only: a space or LF left in a value could split the line it is put into.
    for (unsigned char c : enc) FUZZ_CHECK(c > ' ' && c < 0x7F, "encoded byte 0x%02X", c);
    FUZZ_CHECK(DecodeValue(enc, &back) && back == bytes, "decode of an encoded value");
  }
}

void FuzzDecimal(std::string_view text) {
  // Starts outside the accepted range, so a parser that reports success without storing a value
  // fails the comparison below.
  long long v = -1;
  bool ok = ParseDecimal(text, 0, 999999999999999LL, &v);
  // The reference: digits only, no leading zero but "0", within range.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  // The upper limit is the largest 15-digit number, so the length alone settles the range: "0" and
  // "42" pass, while "007" and any 16 digits are refused.
  bool expect = digits && (text.size() == 1 || text[0] != '0') && text.size() <= 15;
  FUZZ_CHECK(ok == expect, "ParseDecimal('%.*s') = %d", (int)text.size(), text.data(), ok);
  if (ok) {
    long long ref = 0;
    // Cannot overflow, because an accepted text has at most 15 digits.
    std::from_chars(text.data(), text.data() + text.size(), ref);
    FUZZ_CHECK(v == ref, "ParseDecimal value %lld, expected %lld", v, ref);
  }
}

}  // namespace

// The bytes are taken as one line without its LF; an LF among them is passed on like any other
// byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  FuzzRequest(line);
  FuzzReply(line);
  FuzzValues(line);
  FuzzDecimal(line);
  return 0;
}
