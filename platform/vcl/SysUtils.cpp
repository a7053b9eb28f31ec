// Exceptions and conversions of the application layer.
#include "SysUtils.h"

#include "platform/com/errors.h"

#include <limits>
#include <string>

// utf8_ is built from message_ because the parameter has been moved from by then, so message_ must
// be declared before it. The return address marks the code that called this constructor.
Exception::Exception(QString message)
    : message_(std::move(message)),
      utf8_(message_.toStdString()),
      addr_(__builtin_extract_return_addr(__builtin_return_address(0)))
{
}

EOleSysError::EOleSysError(QString message, HRESULT errorCode, int helpContext)
    : EOleError(std::move(message)), errorCode_(errorCode), helpContext_(helpContext)
{
}

EOleException::EOleException(QString message, HRESULT errorCode, QString source, QString helpFile,
                             int helpContext)
    : EOleSysError(std::move(message), errorCode, helpContext),
      source_(std::move(source)),
      helpFile_(std::move(helpFile))
{
}

int StrToInt(const QString& text)
{
    // Accumulate as a negative number: the range of int32 reaches one further
    // below zero than above it.
    const auto fail = [&text]() -> int {
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    };
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Empty text and a lone sign both fail here.
    if (i == text.size())
        return fail();
    // The limit is 2147483648, the magnitude of the lowest int.
    constexpr long long limit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return fail();
        magnitude = magnitude * 10 + (c - u'0');
        // Checking after each digit keeps magnitude far inside long long, however long the text
        // is.
        if (magnitude > limit)
            return fail();
    }
    // "-2147483648" is accepted, "2147483648" is not.
    if (!negative && magnitude == limit)
        return fail();
    return static_cast<int>(negative ? -magnitude : magnitude);
}

QString SysErrorMessage(HRESULT hr)
{
    std::string text;
    if (!GetSystemErrorText(hr, &text))
        return {};
    return QString::fromStdString(text);
}

QString OleErrorText(HRESULT hr)
{
    QString text = SysErrorMessage(hr);
    // A code without a system text is shown in hexadecimal, such as "OLE error 80004005".
    if (text.isEmpty())
        text = QString::asprintf("OLE error %.8x", static_cast<unsigned>(hr));
    return text;
}

void OleCheck(HRESULT hr)
{
    if (FAILED(hr))
        OleError(hr);
}

void OleError(HRESULT hr)
{
    throw EOleSysError(OleErrorText(hr), hr);
}

QString WithFullStop(const QString& message)
{
    // The test compares character codes: "failed" gets a stop, while "failed." and "failed!" stay
    // as they are, since '!' sorts before '.'. Empty text stays empty.
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

QString EndedWithFullStop(const QString& message)
{
    // Unlike WithFullStop, this adds a stop after any other ending, so "failed!" becomes
    // "failed!." and empty text becomes ".".
    if (message.endsWith(u'.'))
        return message;
    return message + u'.';
}
