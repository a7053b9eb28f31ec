// The Norvak telephony control's interface, described once.
//
// The identifiers, the 23 operations with their dispatch numbers and argument
// types, the 3 properties and the 45 events with their parameters.  The
// component that holds the control, its event sink, the control itself and
// the tests all read these tables, so that adding or checking an operation
// or an event is one line here.
#pragma once

#include "platform/com/dispatch.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace norvak {

// {D8226C44-1FBF-4544-901B-8E5DC2447EA9}: the control's class.
inline constexpr CLSID CLSID_norvak{0xD8226C44, 0x1FBF, 0x4544, {0x90, 0x1B, 0x8E, 0x5D, 0xC2, 0x44, 0x7E, 0xA9}};
// {3005BB95-4798-4238-88A4-CEFE33ED95B7}: the default dispatch interface _Dnorvak.
inline constexpr IID DIID__Dnorvak{0x3005BB95, 0x4798, 0x4238, {0x88, 0xA4, 0xCE, 0xFE, 0x33, 0xED, 0x95, 0xB7}};
// {DE04B6C5-4B91-4308-A778-05710A2681B0}: the event interface _DnorvakEvents.
inline constexpr IID DIID__DnorvakEvents{0xDE04B6C5, 0x4B91, 0x4308, {0xA7, 0x78, 0x05, 0x71, 0x0A, 0x26, 0x81, 0xB0}};

// Value types that travel between the component and the control.
enum class Arg : std::uint8_t {
    I2,      // VT_I2: port, status, count, mode, kind, 16-bit setting
    I4,      // VT_I4: milliseconds, buffer handle, other 32-bit values
    Bstr,    // VT_BSTR: a file name or other text
    // Only GetErrorMessage takes one; events have no such parameter type.
    Variant, // VT_VARIANT: any variant, passed on by value
};

enum class Result : std::uint8_t {
    Status, // 16-bit status, 0 success
    Count,  // 16-bit count
    Flag,   // 16-bit boolean, any non-zero value true
    // Only GetErrorMessage has this kind, so a caller has no status to check after it.
    None,   // no result
};

// Only the first argc entries of args have a meaning. The rest are zero-initialised, which reads
// as Arg::I2, so a reader must stop at argc and cannot detect the end from the values.
struct OperationInfo {
    std::string_view name;
    DISPID dispid;
    Result result;
    std::uint8_t argc;
    std::array<Arg, 4> args;
};

// The order must match the rows of kOperations, because Info uses the enumerator as an index. The
// value is not the dispatch number: Op::StopPlayFile is 7, and row 7 holds number 35. A new
// operation goes into the same place in both lists.
enum class Op : std::uint8_t {
    StartLibrary,
    ShutdownLibrary,
    Pickup,
    Hangup,
    EnableCallProgress,
    Operation24,
    PlayFile,
    StopPlayFile,
    RecordFile,
    StopRecordFile,
    IsPlaying,
    IsRecording,
    SetSilenceThreshold,
    GetPortsCount,
    GetCardsCount,
    CreateCallProgress,
    DestroyCallProgress,
    EnableInputBuffer,
    DisableInputBuffer,
    EnableSilenceDetection,
    DisableSilenceDetection,
    GetErrorMessage,
    GetVersion,
};
// Must be raised together with the table. Too many rows do not compile, but too few do: the
// missing ones become rows with an empty name and dispatch number 0.
inline constexpr std::size_t kOperationCount = 23;

// clang-format off
inline constexpr std::array<OperationInfo, kOperationCount> kOperations{{
    {"StartLibrary",            1,   Result::Status, 0, {}},
    {"ShutdownLibrary",         2,   Result::Status, 0, {}},
    {"Pickup",                  3,   Result::Status, 2, {Arg::I2, Arg::I4}},
    {"Hangup",                  4,   Result::Status, 1, {Arg::I2}},
    {"EnableCallProgress",      14,  Result::Status, 2, {Arg::I2, Arg::I2}},
    {"Operation24",             24,  Result::Status, 2, {Arg::I2, Arg::I2}},
    {"PlayFile",                34,  Result::Status, 4, {Arg::I2, Arg::Bstr, Arg::Bstr, Arg::I4}},
    {"StopPlayFile",            35,  Result::Status, 1, {Arg::I2}},
    {"RecordFile",              36,  Result::Status, 3, {Arg::I2, Arg::Bstr, Arg::Bstr}},
    {"StopRecordFile",          37,  Result::Status, 1, {Arg::I2}},
    {"IsPlaying",               39,  Result::Flag,   1, {Arg::I2}},
    {"IsRecording",             40,  Result::Flag,   1, {Arg::I2}},
    {"SetSilenceThreshold",     44,  Result::Status, 2, {Arg::I2, Arg::I2}},
    {"GetPortsCount",           119, Result::Count,  0, {}},
    {"GetCardsCount",           120, Result::Count,  0, {}},
    {"CreateCallProgress",      170, Result::Status, 2, {Arg::I2, Arg::Bstr}},
    {"DestroyCallProgress",     171, Result::Status, 1, {Arg::I2}},
    {"EnableInputBuffer",       179, Result::Status, 2, {Arg::I2, Arg::I2}},
    {"DisableInputBuffer",      180, Result::Status, 1, {Arg::I2}},
    {"EnableSilenceDetection",  187, Result::Status, 3, {Arg::I2, Arg::I4, Arg::I2}},
    {"DisableSilenceDetection", 188, Result::Status, 1, {Arg::I2}},
    {"GetErrorMessage",         224, Result::None,   2, {Arg::I2, Arg::Variant}},
    {"GetVersion",              252, Result::Status, 2, {Arg::I4, Arg::I2}},
}};
// clang-format on

constexpr const OperationInfo& Info(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

// The type is a VARTYPE used directly, not an Arg, because a boolean property has no counterpart
// among the argument types.
struct PropertyInfo {
    std::string_view name;
    DISPID dispid;
    VARTYPE type;
};
// These are positions in kProperties, unrelated to the dispatch numbers: ConfigPath is 2 here and
// has number 7. Changing the order of one list requires the same change in the other.
enum class Prop : std::uint8_t { DriverEnabled, StockSigPath, ConfigPath };
inline constexpr std::array<PropertyInfo, 3> kProperties{{
    {"DriverEnabled", 155, VT_BOOL},
    {"StockSigPath", 8, VT_BSTR},
    {"ConfigPath", 7, VT_BSTR},
}};
// The overloads of Info are told apart by the enumeration type alone; as these are scoped
// enumerations, a plain integer or a dispatch number is not accepted by mistake.
constexpr const PropertyInfo& Info(Prop p) { return kProperties[static_cast<std::size_t>(p)]; }

// Event parameters (after the sending component).
enum class Param : std::uint8_t { I2, I4, Bstr };

// params and paramNames run in parallel, and only their first paramc entries count. The unused
// ones read as Param::I2 with an empty name.
struct EventInfo {
    std::string_view name;
    DISPID dispid;
    std::uint8_t paramc;
    std::array<Param, 4> params;
    std::array<std::string_view, 4> paramNames;
};

// The order must match the rows of kEvents, which Info indexes by enumerator. The check of the
// event numbers below looks at the table only, so two enumerators swapped here would still compile
// and give each other's number and parameters.
enum class Ev : std::uint8_t {
    OnAfterPickup, OnBusyDetected, OnAfterDial, OnRingDetected, OnLineReady, OnLineOff, OnCalling,
    OnDialToneDetected, OnDigitDetected, OnAnswerDetected, OnDigitsReceived, OnFaxDetected, OnAfterFlash,
    OnPlayStop, OnE1StateChange, OnE1GroupB, OnPlayStart, OnMenu, OnPrompt, OnR2Received, OnCallerID,
    OnRecordStart, OnRecordStop, OnRecording, OnCallStateChange, OnAfterMakeCall, OnLoggerEvent, OnE1Alarm,
    OnErrorDetected, OnE1FramerResponse, OnAudioSignalDetected, OnSilenceDetected, OnFlashDetected,
    OnGSMTimeout, OnGSMMessage, OnGSMSMSSent, OnGSMError, OnGSMSMSReceived, OnGSMReady, OnGSMSignalQuality,
    OnGSMReturnOK, OnGSMOtherCall, OnGSMMemory, OnGSMMemoryFull, OnCallProgressTimeout,
};
// Also bounds both loops below. If it were larger than the number of rows, the added rows would
// have number 0 and the sequence check would fail to compile.
inline constexpr std::size_t kEventCount = 45;

// clang-format off
#define NV_P1(a)             1, {Param::I2}, {a}
// Supplies the last three members of an EventInfo. The first parameter is fixed as I2 and t names
// the type of the second: NV_P2("Port", Bstr, "Number") becomes 2, {Param::I2, Param::Bstr},
// {"Port", "Number"}.
#define NV_P2(a, t, b)       2, {Param::I2, Param::t}, {a, b}
// Rows with three or four parameters are written out, as the macros cover one or two. The first
// parameter is not a port in every row: OnE1Alarm, OnErrorDetected and OnE1FramerResponse start
// with a card.
inline constexpr std::array<EventInfo, kEventCount> kEvents{{
    {"OnAfterPickup",         901, NV_P1("Port")},
    {"OnBusyDetected",        902, NV_P1("Port")},
    {"OnAfterDial",           903, NV_P1("Port")},
    {"OnRingDetected",        904, NV_P1("Port")},
    {"OnLineReady",           905, NV_P1("Port")},
    {"OnLineOff",             906, NV_P1("Port")},
    {"OnCalling",             907, NV_P1("Port")},
    {"OnDialToneDetected",    908, NV_P1("Port")},
    {"OnDigitDetected",       909, NV_P2("Port", I2, "Digit")},
    {"OnAnswerDetected",      910, NV_P2("Port", I2, "AnswerType")},
    {"OnDigitsReceived",      911, NV_P2("Port", I2, "Status")},
    {"OnFaxDetected",         912, NV_P1("Port")},
    {"OnAfterFlash",          913, NV_P1("Port")},
    {"OnPlayStop",            914, NV_P2("Port", I2, "StopStatus")},
    {"OnE1StateChange",       918, NV_P2("Port", I2, "State")},
    {"OnE1GroupB",            919, NV_P2("Port", I2, "Value")},
    {"OnPlayStart",           920, NV_P1("Port")},
    {"OnMenu",                921, 3, {Param::I2, Param::Bstr, Param::I2}, {"Port", "OptionSelected", "Status"}},
    {"OnPrompt",              922, 3, {Param::I2, Param::Bstr, Param::I2}, {"Port", "Value", "Status"}},
    {"OnR2Received",          923, NV_P2("Port", I2, "Signal")},
    {"OnCallerID",            924, NV_P2("Port", Bstr, "Number")},
    {"OnRecordStart",         925, NV_P1("Port")},
    {"OnRecordStop",          926, NV_P2("Port", I2, "StopStatus")},
    {"OnRecording",           927, NV_P2("Port", I4, "ElapsedTime")},
    {"OnCallStateChange",     928, NV_P2("Port", I2, "Status")},
    {"OnAfterMakeCall",       929, NV_P2("Port", I2, "Status")},
    {"OnLoggerEvent",         930, NV_P2("Port", I2, "LoggerStatus")},
    {"OnE1Alarm",             931, 4, {Param::I2, Param::I2, Param::I2, Param::I2}, {"Card", "E1Id", "AlarmCode", "AlarmData"}},
    {"OnErrorDetected",       932, 2, {Param::I2, Param::I2}, {"Card", "ErrorCode"}},
    {"OnE1FramerResponse",    933, 3, {Param::I2, Param::I2, Param::I2}, {"Card", "Data1", "Data2"}},
    {"OnAudioSignalDetected", 934, NV_P2("Port", I2, "SignalCode")},
    {"OnSilenceDetected",     935, NV_P2("Port", I2, "State")},
    {"OnFlashDetected",       936, NV_P1("Port")},
    {"OnGSMTimeout",          937, NV_P2("Port", I2, "State")},
    {"OnGSMMessage",          938, NV_P2("Port", I2, "State")},
    {"OnGSMSMSSent",          939, NV_P1("Port")},
    {"OnGSMError",            940, NV_P2("Port", I2, "State")},
    {"OnGSMSMSReceived",      941, NV_P1("Port")},
    {"OnGSMReady",            942, NV_P2("Port", I2, "State")},
    {"OnGSMSignalQuality",    943, NV_P1("Port")},
    {"OnGSMReturnOK",         944, NV_P2("Port", I2, "State")},
    {"OnGSMOtherCall",        945, NV_P1("Port")},
    {"OnGSMMemory",           946, NV_P1("Port")},
    {"OnGSMMemoryFull",       947, NV_P1("Port")},
    {"OnCallProgressTimeout", 948, NV_P1("Port")},
}};
#undef NV_P1
#undef NV_P2
// clang-format on

constexpr bool EventNumbersInSequence()
{
    // The numbers skip 915 to 917, hence the two offsets: row 13 must have 901 + 13 = 914, row 14
    // must have 904 + 14 = 918, and the last row, 44, must have 948.
    for (std::size_t i = 0; i < kEventCount; ++i)
        if (kEvents[i].dispid != static_cast<DISPID>(i < 14 ? 901 + i : 904 + i))
            return false;
    return true;
}
// Evaluated by the compiler, so a row that is missing, repeated or out of place stops the build
// instead of sending an event to the wrong handler.
static_assert(EventNumbersInSequence(), "events are 901..914, then 918..948");

constexpr const EventInfo& Info(Ev e) { return kEvents[static_cast<std::size_t>(e)]; }
// Read from the table rather than computed from the enumerator, so the gap in the numbers needs no
// care here: Ev::OnE1StateChange, position 14, gives 918.
constexpr DISPID DispId(Ev e) { return Info(e).dispid; }

// Position of an event number in the list, -1 when no event has it.
constexpr int EventIndex(DISPID dispid)
{
    // The inverse of DispId: 918 gives 14, which can be cast to Ev because both lists have the
    // same order. A number in the gap, such as 915, matches no row, so the result must be checked
    // for -1 before it is used as an index.
    for (std::size_t i = 0; i < kEventCount; ++i)
        if (kEvents[i].dispid == dispid)
            return static_cast<int>(i);
    return -1;
}

} // namespace norvak
