// Exceptions and conversions of the application layer.
//
// Exceptions carry a message and a class name (shown by the last-resort
// report); the class names are those of the platform the program was written
// for.
#pragma once

#include "platform/com/comtypes.h"

#include <QString>

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(QString message);
    virtual const char* ClassName() const { return "Exception"; }
    const QString& Message() const { return message_; }
    // Address at which the exception was raised (for the last-resort report).
    const void* ExceptAddr() const { return addr_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
    const void* addr_;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EConvertError"; }
};

class EOleError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EOleError"; }
};

class EOleSysError : public EOleError {
public:
    EOleSysError(QString message, HRESULT errorCode, int helpContext = 0);
    const char* ClassName() const override { return "EOleSysError"; }
    HRESULT ErrorCode() const { return errorCode_; }
    int HelpContext() const { return helpContext_; }

private:
    HRESULT errorCode_;
    int helpContext_;
};

// A failure that the callee described in an EXCEPINFO.
class EOleException : public EOleSysError {
public:
    EOleException(QString message, HRESULT errorCode, QString source, QString helpFile, int helpContext);
    const char* ClassName() const override { return "EOleException"; }
    const QString& Source() const { return source_; }
    const QString& HelpFile() const { return helpFile_; }

private:
    QString source_;
    QString helpFile_;
};

// Optional sign, then decimal digits that fit a signed 32-bit integer;
// anything else raises EConvertError "'<text>' is not a valid integer value".
int StrToInt(const QString& text);

// The system's text for a result code, empty when it has none.
QString SysErrorMessage(HRESULT hr);
// The system's text, or "OLE error %.8x" when there is none.
QString OleErrorText(HRESULT hr);
// Raises EOleSysError with OleErrorText(hr) for a failure code.
void OleCheck(HRESULT hr);
[[noreturn]] void OleError(HRESULT hr);

// The message of the standard error report: a full stop is appended when the
// message is not empty and its last character's code is above that of ".".
QString WithFullStop(const QString& message);
// The message of the last-resort report: a full stop is added unless the
// message already ends with one.
QString EndedWithFullStop(const QString& message);
