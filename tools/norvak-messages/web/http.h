// http.h - the small pieces of HTTP that the messages' web page parses and
// writes itself: one byte range, a form, a cookie, a host, JSON strings,
// random tokens.
//
// What it does / how it works:
//   Every parser takes text from outside and checks all of it: a number that
//   overflows, a second range, a malformed escape or an unknown character is
//   refused, never guessed at. Tokens come from getrandom(2).
//
// Thread-safety: free functions, no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvakmessages::web {

/// One range of bytes, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

enum class RangeKind {
  Whole,          ///< no Range header: the whole file
  One,            ///< one satisfiable range (its end clipped to the size)
  Unsatisfiable,  ///< starts at or past the end, or asks for several ranges: 416
  Malformed,      ///< not "bytes=FIRST-[LAST]" or "bytes=-SUFFIX": 400
};

/// The Range header's value (empty: no header) against a file of size bytes.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange* range);

/// An application/x-www-form-urlencoded body: name=value&..., '+' and %XX
/// decoded. nullopt when malformed, a name is repeated or a value holds a
/// control character.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

/// The value of the cookie named name in a Cookie header; empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);

/// The host name of a Host header ("localhost:8765" -> "localhost",
/// "[::1]:8765" -> "::1"), lowercase; empty when malformed.
std::string HostName(std::string_view hostHeader);

/// Whether a host name is this machine's loopback (localhost, 127.x.x.x, ::1).
bool IsLoopbackHost(std::string_view host);

/// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);

/// Compares without stopping at the first difference.
bool SameSecret(std::string_view a, std::string_view b);

/// bytes random bytes from getrandom, as lowercase hex; empty on failure.
std::string RandomHex(size_t bytes);

}  // namespace norvakmessages::web
