// caller.cpp - see caller.h.
#include "control/media/caller.h"

#include <cstdint>

namespace norvakctl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[*pos], advancing *pos; kReplacement (one byte
// taken) for a byte that starts no valid sequence.
char32_t NextCodePoint(std::string_view text, std::size_t* pos) {
  // The cast to unsigned keeps bytes from 0x80 up out of the negative range where char is signed,
  // so the mask and range tests below work on 0 to 255.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(*pos);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  int length = 0;
  // min is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  if (*pos + std::size_t(length) > text.size()) {
    ++*pos;
    return kReplacement;
  }
  for (int i = 1; i < length; ++i) {
    const std::uint8_t b = byte(*pos + std::size_t(i));
    // Just the lead byte is given up, so the byte that broke the sequence is read afresh: E2 41
    // gives U+FFFD and then "A".
    if ((b & 0xC0) != 0x80) {
      ++*pos;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return kReplacement;
  }
  *pos += std::size_t(length);
  return cp;
}

// Characters that are no text of their own: shown as a space.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// Does not check cp; NextCodePoint() has already ruled out surrogates and values above 0x10FFFF.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string CallerText(std::string_view raw) {
  std::string out;
  std::size_t chars = 0;
  bool spacePending = false;
  for (std::size_t pos = 0; pos < raw.size() && chars < kMaxCallerChars;) {
    char32_t cp = NextCodePoint(raw, &pos);
    if (cp == ' ' || IsControl(cp)) {
      // A space is only noted here and written once more text follows, which drops leading and
      // trailing ones and merges runs.
      spacePending = !out.empty();
      continue;
    }
    if (spacePending) {
      out.push_back(' ');
      spacePending = false;
      // The space counts too: as the 64th character it ends the text, and the line after the loop
      // removes it, leaving 63.
      if (++chars == kMaxCallerChars) break;
    }
    AppendUtf8(&out, cp);
    ++chars;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace norvakctl
