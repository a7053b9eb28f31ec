// caller.h - who called: the caller's text as the control keeps and shows it.
//
// What it does:
//   A line learns who calls from outside (a SIP From header, a simulated
//   call's number): CallerText() turns that raw text into what the control
//   stores in a message's strings, hands to the user's program and lists -
//   plain text of at most kMaxCallerChars characters, without control
//   characters, and empty when nothing is left (the caller is unknown).
//
// How it works:
//   The text is read as UTF-8; a byte that starts no valid sequence (also an
//   overlong or surrogate form) becomes U+FFFD. Control characters (C0, DEL,
//   C1), the line and paragraph separators and the bidirectional embedding,
//   override and isolate marks (which could make a listed line read other
//   than it is) become a space; runs of spaces become one, and spaces at
//   either end go. What is left is cut after kMaxCallerChars characters
//   (never inside a character).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvakctl {

/// The longest caller kept, in characters (Unicode code points).
inline constexpr std::size_t kMaxCallerChars = 64;

/// The caller's text as stored and shown (see above); empty: unknown.
std::string CallerText(std::string_view raw);

/// Characters (code points) in valid UTF-8 text.
std::size_t Utf8Length(std::string_view text);

}  // namespace norvakctl
