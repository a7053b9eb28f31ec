// status.h - the status codes that the simulated boards return.
//
// 0 is success; every other code has a Portuguese text that GetErrorMessage
// writes (Latin-1, as the single-byte buffers carry it).  README.md lists
// which operation returns which code.
//
// Reasons: where the control knows more than its status says (the file, line
// and key of norvak.conf; the recording's path and the system's error; the
// line of a tone file; a write error), it keeps that as the status's reason
// (ReportStatus): one line on standard error, "norvak: <text>: <reason>", and
// GetErrorMessage then writes "<text>: <reason>" for that status, cut to fit
// the 256-byte buffer with its ending zero.  Each status keeps the last reason
// given for it (process-wide, any thread) until another is given or it is
// cleared; the base texts never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvakctl {

enum Status : std::int16_t {
    kOk = 0,
    kInvalidParameter = 1101,   // a value outside what the operation accepts
    kFileNotFound = 1102,       // PlayFile: no such file, or not readable
    kAlreadyStarted = 1103,     // StartLibrary while the library runs
    kDriverDisabled = 1104,     // a port operation while the library is stopped
    kConfigError = 1105,        // norvak.conf unreadable or invalid
    kPortOutOfRange = 1106,     // port outside 1..GetPortsCount
    kPortBusy = 1107,           // PlayFile while playing, RecordFile while recording
    kOnHook = 1108,             // PlayFile/RecordFile with the line on hook
    kNotPlaying = 1109,         // StopPlayFile with nothing playing
    kNotRecording = 1110,       // StopRecordFile with nothing recording
    kNotAudio = 1111,           // PlayFile: the file is not audio this board decodes
    kRecordCreateFailed = 1112, // RecordFile: the message file cannot be written
    kNoCallProgress = 1113,     // EnableCallProgress before CreateCallProgress
    kInvalidMode = 1114,        // EnableCallProgress: unknown mode
    kCallProgressConfig = 1115, // CreateCallProgress: file missing or invalid
    kInvalidKind = 1116,        // GetVersion: kind other than 0 or 1
    kInvalidBuffer = 1117,      // GetVersion: the buffer handle stands for no buffer
    kAlreadyOffHook = 1119,     // Pickup with the line already off hook
    kStartFailed = 1120,        // StartLibrary: the media clock could not start
};

// The text for a status (UTF-8); unknown codes get a generic text with the code.
std::string StatusTextUtf8(int code);
// The same text in Latin-1, as written into the 256-byte buffers.
std::string StatusTextLatin1(int code);

// Keeps reasonUtf8 as the reason of code and writes the line on standard
// error; returns code, so that "return ReportStatus(kConfigError, why);"
// reports and fails at once.  An empty reason clears it (and writes nothing).
int ReportStatus(int code, const std::string& reasonUtf8);
// Keeps reasonUtf8 as the reason of code without writing a line (for a
// caller that writes its own line on standard error).
void KeepStatusReason(int code, const std::string& reasonUtf8);
// Forgets the reason of code; of every code.
void ClearStatusReason(int code);
void ClearStatusReasons();
// The reason kept for code (UTF-8; empty: none).
std::string StatusReason(int code);
// What GetErrorMessage writes: the text, then ": " and the reason when
// there is one, in Latin-1, at most kErrorMessageBytes bytes.
inline constexpr std::size_t kErrorMessageBytes = 255; // + the ending zero
std::string ErrorMessageLatin1(int code);
// The same in UTF-8 (for exception descriptions), not cut.
std::string ErrorMessageUtf8(int code);

// Where the reasons are kept: one store per process.  The board module,
// which has its own copy of this code, keeps its reasons in the control's
// store (boardentry.h), so that GetErrorMessage sees them.
struct StatusReasons;
StatusReasons* StatusReasonStore();
void UseStatusReasonStore(StatusReasons* store);

} // namespace norvakctl
