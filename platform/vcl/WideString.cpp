/*
 * Copies text between QString and owned BSTRs by explicit length, so no terminator is searched
 * for; Adopt alone takes over an existing string.
 */
#include "WideString.h"

WideString::WideString(const QString& text)
    : b_(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())))
{
}

WideString::WideString(const char16_t* text) : b_(text) {}

WideString WideString::Adopt(BSTR b)
{
    WideString w;
    w.b_ = BStr::Adopt(b);
    return w;
}

WideString::WideString(const WideString& other)
{
    *this = other;
}

WideString& WideString::operator=(const WideString& other)
{
    // A null source stays null; otherwise a new string is allocated, so each object frees its own.
    if (this != &other)
        b_ = other.b_.Get() ? BStr(BstrView(other.b_.Get())) : BStr();
    return *this;
}

QString WideString::ToQString(BSTR b)
{
    const std::u16string_view view = BstrView(b);
    return QString(reinterpret_cast<const QChar*>(view.data()), static_cast<qsizetype>(view.size()));
}
