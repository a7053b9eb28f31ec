// WideString: an Automation string (BSTR) owned by value, made from and
// turned back into a QString.  It hands out its BSTR for calls that borrow it.
#pragma once

#include "platform/com/bstr.h"

#include <QString>

class WideString {
public:
    WideString() = default;
    WideString(const QString& text);  // NOLINT: converts like the platform's string types
    WideString(const char16_t* text); // NOLINT
    static WideString Adopt(BSTR b);

    WideString(const WideString& other);
    WideString& operator=(const WideString& other);
    WideString(WideString&&) noexcept = default;
    WideString& operator=(WideString&&) noexcept = default;

    // The string for a call that borrows it; valid while this object lives.
    operator BSTR() const { return b_.Get(); } // NOLINT
    BSTR Get() const { return b_.Get(); }
    BSTR Detach() { return b_.Detach(); }
    UINT Length() const { return b_.Length(); }
    QString ToQString() const { return ToQString(b_.Get()); }

    // The text of a borrowed BSTR (null: empty).
    static QString ToQString(BSTR b);

private:
    BStr b_;
};
