/*
 * Converts a ControlData to and from its stored block in memory, and path text between Latin-1,
 * UTF-16 and UTF-8. Parsing gives the ReadControlData template a reader over the span; serializing
 * writes the same layout by hand, so the two must change together. The functions share no state.
 */
#include "control/controldata.h"

#include <cstring>

namespace norvakctl {

// *out changes only on success; bytes after the second path are ignored.
ControlDataError ParseControlData(std::span<const unsigned char> bytes, ControlData* out)
{
    std::size_t at = 0;
    auto read = [&](unsigned char* buf, std::size_t n) {
        // Clamping makes a truncated block come back as Short instead of reading past the span.
        std::size_t k = std::min(n, bytes.size() - at);
        if (k)
            std::memcpy(buf, bytes.data() + at, k);
        at += k;
        return k;
    };
    return ReadControlData(read, out);
}

ControlDataError SerializeControlData(const ControlData& d, std::vector<unsigned char>* out)
{
    // Each length must fit its one-byte prefix. Checking before the clear leaves *out untouched on
    // failure.
    if (d.stockSigPath.size() > 255 || d.configPath.size() > 255)
        return ControlDataError::PathTooLong;
    out->clear();
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out->push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put32(d.version);
    put32(static_cast<std::uint32_t>(d.cx));
    put32(static_cast<std::uint32_t>(d.cy));
    put32(d.reserved);
    for (const std::string* s : {&d.stockSigPath, &d.configPath}) {
        out->push_back(static_cast<unsigned char>(s->size()));
        out->insert(out->end(), s->begin(), s->end());
    }
    return ControlDataError::None;
}

std::u16string Latin1ToUtf16(const std::string& s)
{
    std::u16string r;
    r.reserve(s.size());
    // Unsigned, so that 0xE9 becomes U+00E9 and is not sign-extended where char is signed.
    for (unsigned char c : s)
        r.push_back(c);
    return r;
}

std::string Utf16ToLatin1(std::u16string_view s)
{
    std::string r;
    r.reserve(s.size());
    for (char16_t c : s)
        r.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return r;
}

std::string Latin1ToUtf8(const std::string& s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else {
            // Two bytes cover all of 0x80 to 0xFF: 0xE9 gives 0xC3 0xA9.
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

std::string Utf8ToLatin1(std::string_view s)
{
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        // A sequence cut off by the end of the string yields one '?' and stops the loop.
        if (i + len > s.size()) { r.push_back('?'); break; }
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        r.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += len;
    }
    return r;
}

} // namespace norvakctl
