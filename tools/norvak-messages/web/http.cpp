// http.cpp - see http.h.
#include "tools/norvak-messages/web/http.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace norvakmessages::web {

namespace {

// Decimal digits only, no sign, no overflow.
bool ParseNumber(std::string_view text, uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so the loop
  // cannot wrap. *value is written only on success.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *value = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs after ParseForm has split at & and =, so an escaped %26 or %3D becomes data and cannot
// start a new field.
bool Decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 equals the size of 2, so it is
      // refused before in[i + 2] is read.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = char(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so %0A is refused just like a raw newline. Without the cast, bytes
    // from 0x80 up could be negative and count as control characters.
    if ((unsigned char)c < 0x20 || c == 0x7f) return false;
    out->push_back(c);
  }
  return true;
}

}  // namespace

// Writes *range only when it returns One. For a size of 1000, bytes=900-2000 gives 900 to 999, and
// bytes=1000- is Unsatisfiable.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange* range) {
  if (header.empty()) return RangeKind::Whole;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeKind::Malformed;
  std::string_view ranges = header.substr(kUnit.size());
  while (!ranges.empty() && (ranges.back() == ' ' || ranges.back() == '\t')) ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return RangeKind::Unsatisfiable;  // one range only
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::Malformed;
  const std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  uint64_t first = 0, last = 0;
  // A number too large to read is past the end of any file.
  auto huge = [](std::string_view n) {
    return n.size() > 19 && n.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (a.empty()) {  // the last b bytes
    if (!ParseNumber(b, &last)) {
      if (!huge(b)) return RangeKind::Malformed;
      last = UINT64_MAX;
    }
    // An empty file has no last byte, so this also keeps size - 1 below from wrapping.
    if (last == 0 || size == 0) return RangeKind::Unsatisfiable;
    // With a size of 1000, bytes=-200 starts at 800, while bytes=-5000 covers the whole file from
    // 0.
    range->first = last >= size ? 0 : size - last;
    range->last = size - 1;
    return RangeKind::One;
  }
  if (!ParseNumber(a, &first))
    return huge(a) && (b.empty() || huge(b)) ? RangeKind::Unsatisfiable : RangeKind::Malformed;
  if (b.empty()) {
    // An open end becomes the largest value, which passes the order check and is then clipped to
    // size - 1.
    last = UINT64_MAX;
  } else if (!ParseNumber(b, &last)) {
    if (!huge(b)) return RangeKind::Malformed;
    last = UINT64_MAX;
  }
  if (last < first) return RangeKind::Malformed;
  if (first >= size) return RangeKind::Unsatisfiable;
  range->first = first;
  range->last = last >= size ? size - 1 : last;
  return RangeKind::One;
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Stray separators are allowed: "a=1&&b" gives a as "1" and b as an empty value.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!Decode(pair.substr(0, eq), &name) || name.empty()) return std::nullopt;
    if (eq != std::string_view::npos && !Decode(pair.substr(eq + 1), &value)) return std::nullopt;
    // emplace returns false in second when the name is already there, so neither of two equal
    // names wins silently.
    if (!form.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return form;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const size_t eq = item.find('=');
    // Only the first = separates, so "k=a=b" yields "a=b". The first cookie of that name wins, and
    // its value is returned undecoded.
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

std::string HostName(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    // For "[::1]:8765" the name is "::1" and ":8765" is left for the port check. Without brackets
    // "::1" is refused, since its first colon is taken for the port's.
    name = std::string(host.substr(1, close - 1));
    host = host.substr(close + 1);
    if (!host.empty() && host.front() != ':') return {};
  } else {
    const size_t colon = host.find(':');
    name = std::string(host.substr(0, colon));
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!host.empty()) {  // ":PORT"
    uint64_t port = 0;
    if (!ParseNumber(host.substr(1), &port) || port > 65535) return {};
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return {};
  }
  return name;
}

// Expects what HostName returns: lowercase, without brackets or port.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  // Three dots are required, so the short form "127.1" is not accepted.
  return dots == 3;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // The bytes must be unsigned: a negative char would pass c < 0x20 and give a negative index into
  // kHex.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
          static const char* kHex = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

bool SameSecret(std::string_view a, std::string_view b) {
  // A difference in length is noted here and the loop still runs over the shorter text, so the
  // time taken does not tell where the first mismatch lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += size_t(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace norvakmessages::web
