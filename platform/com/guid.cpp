// GUID text forms: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex
// when written, either case when read.
#include "guid.h"


namespace {

// 32 hex digits, four dashes and two braces.
constexpr int kGuidTextChars = 38; // without the terminating zero

// The 16 bytes of a GUID in text order with the positions of their two hex
// digits in the text form.
constexpr int kBytePos[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr int kDashPos[4] = {9, 14, 19, 24};

// Shifts put the high byte of each field first, as the text shows it, whatever the byte order of
// the machine; a plain memory copy would reverse the first three fields on a little-endian one.
// Data4 is already in text order.
void GuidBytes(REFGUID g, BYTE out[16])
{
    out[0] = static_cast<BYTE>(g.Data1 >> 24);
    out[1] = static_cast<BYTE>(g.Data1 >> 16);
    out[2] = static_cast<BYTE>(g.Data1 >> 8);
    out[3] = static_cast<BYTE>(g.Data1);
    out[4] = static_cast<BYTE>(g.Data2 >> 8);
    out[5] = static_cast<BYTE>(g.Data2);
    out[6] = static_cast<BYTE>(g.Data3 >> 8);
    out[7] = static_cast<BYTE>(g.Data3);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = g.Data4[i];
}

// Returns -1 for anything but a hex digit, including UTF-16 characters beyond ASCII.
int HexValue(unsigned c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Parses exactly the 38-character form followed by the end of the text.
template <class Ch>
bool ParseGuid(const Ch* s, GUID* out)
{
    if (!s)
        return false;
    // Stops at an early terminator, so a short text is never read past its end and the fixed
    // positions used below are known to exist.
    for (int i = 0; i < kGuidTextChars; ++i)
        if (s[i] == 0)
            return false;
    if (s[kGuidTextChars] != 0 || s[0] != '{' || s[37] != '}')
        return false;
    for (int d : kDashPos)
        if (s[d] != '-')
            return false;
    BYTE b[16];
    for (int i = 0; i < 16; ++i) {
        int hi = HexValue(static_cast<unsigned>(s[kBytePos[i]]));
        int lo = HexValue(static_cast<unsigned>(s[kBytePos[i] + 1]));
        if (hi < 0 || lo < 0)
            return false;
        // The digits 'C' and '0' give 12 << 4 | 0, which is 0xC0.
        b[i] = static_cast<BYTE>(hi << 4 | lo);
    }
    // The bytes are widened to DWORD first, since a top byte of 0x80 or more would not fit a
    // signed int after the shift by 24.
    out->Data1 = static_cast<DWORD>(b[0]) << 24 | static_cast<DWORD>(b[1]) << 16 | static_cast<DWORD>(b[2]) << 8 | b[3];
    out->Data2 = static_cast<WORD>(b[4] << 8 | b[5]);
    out->Data3 = static_cast<WORD>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i)
        out->Data4[i] = b[8 + i];
    return true;
}

} // namespace

GuidText GuidToText(REFGUID g)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    GuidText t{};
    BYTE b[16];
    GuidBytes(g, b);
    t.text[0] = '{';
    for (int d : kDashPos)
        t.text[d] = '-';
    for (int i = 0; i < 16; ++i) {
        t.text[kBytePos[i]] = kHex[b[i] >> 4];
        t.text[kBytePos[i] + 1] = kHex[b[i] & 0xF];
    }
    t.text[37] = '}';
    t.text[kGuidTextChars] = 0;
    return t;
}

bool GuidFromText(const char* text, GUID* out)
{
    if (!out)
        return false;
    // Parsing into a local leaves the caller's GUID untouched on failure.
    GUID g{};
    if (!ParseGuid(text, &g))
        return false;
    *out = g;
    return true;
}

// Returns 39, the count with the terminating zero, or 0 with nothing written when the buffer is
// null or too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (!lpsz || cchMax < kGuidTextChars + 1)
        return 0;
    GuidText t = GuidToText(rguid);
    for (int i = 0; i <= kGuidTextChars; ++i)
        lpsz[i] = static_cast<OLECHAR>(t.text[i]);
    return kGuidTextChars + 1;
}

// Unlike GuidFromText, a malformed or null text leaves CLSID_NULL in the result.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid)
{
    if (!pclsid)
        return E_INVALIDARG;
    *pclsid = CLSID_NULL;
    GUID g{};
    if (!ParseGuid(lpsz, &g))
        return E_INVALIDARG;
    *pclsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) { return CLSIDFromString(lpsz, lpiid); }
