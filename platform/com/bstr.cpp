// BSTR allocation: one malloc block holding the 32-bit byte length, the
// characters, and a terminating zero character.  The BSTR points just past
// the length.  Also the UTF-8 <-> UTF-16 conversions of the helpers.
#include "bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kPrefixBytes = sizeof(UINT);
constexpr std::size_t kTerminatorBytes = sizeof(OLECHAR);
// Stands in for malformed input in both directions: bad UTF-8 bytes and unpaired surrogates.
constexpr char16_t kReplacement = 0xFFFD;
// Largest byte length whose block size still fits a UINT.
constexpr UINT kMaxBytes = std::numeric_limits<UINT>::max() - kPrefixBytes - kTerminatorBytes - 1;

// The reference points into the block's prefix, so b must be non-null and come from AllocBytes;
// the length functions test for null first.
UINT& ByteLength(BSTR b) { return *reinterpret_cast<UINT*>(reinterpret_cast<char*>(b) - kPrefixBytes); }

// A BSTR of byteLen bytes, all zero, plus the terminator (and one more zero
// byte for odd lengths).
BSTR AllocBytes(UINT byteLen)
{
    // Checked before the sum below, which therefore cannot wrap even where size_t is 32 bits wide.
    if (byteLen > kMaxBytes)
        return nullptr;
    // The extra byte keeps an aligned zero character behind odd data: 3 bytes take 4 + 3 + 2 + 1 =
    // 10, and the character at offset 4 is zero.
    std::size_t total = kPrefixBytes + byteLen + kTerminatorBytes + (byteLen & 1u);
    // The zero fill supplies the terminator, and the contents when a caller passes no source.
    char* block = static_cast<char*>(std::calloc(1, total));
    if (!block)
        return nullptr;
    std::memcpy(block, &byteLen, sizeof byteLen);
    return reinterpret_cast<BSTR>(block + kPrefixBytes);
}

std::size_t OleStrLen(const OLECHAR* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which BstrToUtf8 ensures. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-8; each byte that does not start a well-formed sequence gives
// one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        char32_t min = 0;
        // Lead bytes 80 to C1 and F5 to FF match no branch, leaving len 0, which marks them as
        // malformed.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        }
        // The length test comes first so that a sequence cut off at the end is never read past s.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = cp << 6 | (cc & 0x3F);
        }
        // Rejects overlong forms (E0 80 AF would decode to 0x2F), surrogates and values above the
        // Unicode range.
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += kReplacement;
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 gives two U+FFFD and then "A".
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    std::size_t n = OleStrLen(psz);
    if (n > kMaxBytes / sizeof(OLECHAR))
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Dividing the limit keeps the multiplication below from wrapping: 0x80000001 characters would
    // otherwise ask for 2 bytes.
    if (ui > kMaxBytes / sizeof(OLECHAR))
        return nullptr;
    BSTR b = AllocBytes(ui * static_cast<UINT>(sizeof(OLECHAR)));
    // A null source leaves ui zero characters; otherwise exactly ui characters are copied,
    // embedded zeros included.
    if (b && strIn)
        std::memcpy(b, strIn, ui * sizeof(OLECHAR));
    return b;
}

BSTR SysAllocStringByteLen(const char* psz, UINT len)
{
    BSTR b = AllocBytes(len);
    if (b && psz)
        std::memcpy(b, psz, len);
    return b;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (!pbstr)
        return FALSE;
    // A null source counts as success and leaves *pbstr null, not an empty string.
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    std::size_t n = OleStrLen(psz);
    if (n > kMaxBytes / sizeof(OLECHAR))
        return FALSE;
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len)
{
    if (!pbstr)
        return FALSE;
    // The new string is built before the old one is freed: psz may point
    // into *pbstr.
    BSTR fresh = SysAllocStringLen(psz, len);
    // On failure the caller still owns the old string, unchanged.
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString)
{
    // The allocation starts at the length prefix, so that address must go to free.
    if (bstrString)
        std::free(reinterpret_cast<char*>(bstrString) - kPrefixBytes);
}

// An odd trailing byte is not counted: 5 bytes give 2 characters.
UINT SysStringLen(BSTR pbstr) { return pbstr ? ByteLength(pbstr) / static_cast<UINT>(sizeof(OLECHAR)) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteLength(bstr) : 0; }

BSTR SysAllocStringUtf8(std::string_view utf8)
{
    std::u16string w = Utf8ToUtf16(utf8);
    if (w.size() > kMaxBytes / sizeof(OLECHAR))
        return nullptr;
    // Empty input gives an allocated BSTR of length zero, so null means failure.
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::string BstrToUtf8(BSTR bstr)
{
    std::u16string_view w = BstrView(bstr);
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        // The bounds test precedes the look at the next unit. D83D DE00 recombines to U+1F600, and
        // the extra increment consumes the low half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement; // an unpaired surrogate
        }
        AppendUtf8(out, c);
    }
    return out;
}

// The view borrows the BSTR's memory and ends with it; its length comes from the prefix, so
// embedded zeros stay in.
std::u16string_view BstrView(BSTR bstr)
{
    if (!bstr)
        return {};
    return {bstr, SysStringLen(bstr)};
}
