// BSTR: a length-prefixed UTF-16 string.  The 32-bit byte length stands in
// the four bytes before the first character, and a zero character follows
// the last one.  A null BSTR is a valid empty string.
#pragma once

#include "comtypes.h"

#include <string>
#include <string_view>
#include <utility>

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Allocates len bytes (psz may be null: the bytes are left zero).
BSTR SysAllocStringByteLen(const char* psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// Conversions between BSTR and UTF-8 (our own helpers).
BSTR SysAllocStringUtf8(std::string_view utf8);
std::string BstrToUtf8(BSTR bstr);
std::u16string_view BstrView(BSTR bstr);

// Owns one BSTR and frees it on destruction.
class BStr {
public:
    BStr() = default;
    explicit BStr(const OLECHAR* s) : b_(SysAllocString(s)) {}
    explicit BStr(std::u16string_view s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    static BStr FromUtf8(std::string_view s)
    {
        BStr r;
        r.b_ = SysAllocStringUtf8(s);
        return r;
    }
    static BStr Adopt(BSTR b)
    {
        BStr r;
        r.b_ = b;
        return r;
    }
    BStr(const BStr&) = delete;
    BStr& operator=(const BStr&) = delete;
    BStr(BStr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    BStr& operator=(BStr&& o) noexcept
    {
        std::swap(b_, o.b_);
        return *this;
    }
    ~BStr() { SysFreeString(b_); }

    BSTR Get() const { return b_; }
    BSTR* GetAddressOf() { return &b_; }
    BSTR Detach() { return std::exchange(b_, nullptr); }
    UINT Length() const { return SysStringLen(b_); }
    std::string Utf8() const { return BstrToUtf8(b_); }

private:
    BSTR b_ = nullptr;
};
