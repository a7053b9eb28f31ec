// Tnorvak: the control description, the operations over one generic
// Invoke, the properties and the delivery of events to the handler slots.
#include "norvakLib_TLB.h"

#include "platform/vcl/ComObj.h"

#include <array>
#include <type_traits>
#include <utility>

using norvak::Ev;
using norvak::Op;

namespace {

// The C++ type of each argument and parameter type of the tables.
template <norvak::Arg A>
struct ArgType;
// The mapping is exact because Call compares these types with is_same: an int where the row says
// I2 stops the build instead of going out as a different VARIANT type.
template <> struct ArgType<norvak::Arg::I2> { using type = SHORT; };
template <> struct ArgType<norvak::Arg::I4> { using type = LONG; };
template <> struct ArgType<norvak::Arg::Bstr> { using type = BSTR; };
template <> struct ArgType<norvak::Arg::Variant> { using type = VARIANT; };

// Events have their own, shorter map: the three kinds here are the ones EventArg can read, so a
// new parameter kind needs a line in both places.
template <norvak::Param P>
struct ParamType;
template <> struct ParamType<norvak::Param::I2> { using type = SHORT; };
template <> struct ParamType<norvak::Param::I4> { using type = LONG; };
template <> struct ParamType<norvak::Param::Bstr> { using type = BSTR; };

// Whether a method's argument types are those of its operation's row.
template <Op O, class... A, std::size_t... K>
constexpr bool ArgsMatch(std::index_sequence<K...>)
{
    // With no arguments the fold over an empty pack is true, so operations such as StartLibrary
    // pass. The pack and K must be equally long; Call asserts the count as well.
    return (std::is_same_v<A, typename ArgType<norvak::Info(O).args[K]>::type> && ...);
}

// The handler type that an event's row of the table gives.
template <Ev E, class = std::make_index_sequence<norvak::Info(E).paramc>>
struct HandlerFor;
// The index sequence is there only to unpack the row. OnMenu's row of I2, Bstr, I2 becomes a
// function taking TObject*, SHORT, BSTR, SHORT, with the sender always in front.
template <Ev E, std::size_t... K>
struct HandlerFor<E, std::index_sequence<K...>> {
    using type = std::function<void(TObject*, typename ParamType<norvak::Info(E).params[K]>::type...)>;
};

// The reader is picked at compile time from the row, not from the type tag the variant arrives
// with. A text result is the control's own string and must not be kept after the handler returns.
template <norvak::Param P>
typename ParamType<P>::type EventArg(const VARIANTARG& v)
{
    if constexpr (P == norvak::Param::I2)
        return ArgI2(v);
    else if constexpr (P == norvak::Param::I4)
        return ArgI4(v);
    else
        return ArgBstr(v);
}

// Calls the slot with the event's arguments, first argument from the end of
// rgvarg.  An event with fewer arguments than parameters is not delivered.
template <Ev E, auto Slot>
void Deliver(Tnorvak* component, const DISPPARAMS& params)
{
    // This has to be a constant, as it also sizes the index sequence that expands the handler's
    // arguments below.
    constexpr std::size_t paramc = norvak::Info(E).paramc;
    // Swapping two slots of different signatures in the route table fails here. Two slots of the
    // same signature look alike to this check, so such rows need care when edited.
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(component->*Slot)>, typename HandlerFor<E>::type>,
                  "the slot's type is the one of its row in the events table");
    const auto& handler = component->*Slot;
    // Surplus arguments are accepted. With three arguments for a two-parameter event, rgvarg[2]
    // and rgvarg[1] are read and rgvarg[0] is ignored. A null array is tolerated only when the
    // event has no parameters.
    if (!handler || params.cArgs < paramc || (paramc > 0 && !params.rgvarg))
        return;
    // Automation passes arguments in reverse. With cArgs 2, the first parameter is rgvarg[1],
    // which this points at, and the second is one element below it.
    const VARIANTARG* last = params.rgvarg + params.cArgs - 1;
    // K runs from 0 in declared order and picks both the parameter kind from the row and the
    // element counted back from the last one.
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        handler(component, EventArg<norvak::Info(E).params[K]>(*(last - K))...);
    }(std::make_index_sequence<paramc>{});
}

// A plain function pointer hides the differing handler signatures, so that all the Deliver
// instances fit in one array.
struct EventRoute {
    Ev event;
    void (*deliver)(Tnorvak*, const DISPPARAMS&);
};

// clang-format off
constexpr std::array<EventRoute, norvak::kEventCount> kEventRoutes{{
    {Ev::OnAfterPickup, &Deliver<Ev::OnAfterPickup, &Tnorvak::OnAfterPickup>},
    {Ev::OnBusyDetected, &Deliver<Ev::OnBusyDetected, &Tnorvak::OnBusyDetected>},
    {Ev::OnAfterDial, &Deliver<Ev::OnAfterDial, &Tnorvak::OnAfterDial>},
    {Ev::OnRingDetected, &Deliver<Ev::OnRingDetected, &Tnorvak::OnRingDetected>},
    {Ev::OnLineReady, &Deliver<Ev::OnLineReady, &Tnorvak::OnLineReady>},
    {Ev::OnLineOff, &Deliver<Ev::OnLineOff, &Tnorvak::OnLineOff>},
    {Ev::OnCalling, &Deliver<Ev::OnCalling, &Tnorvak::OnCalling>},
    {Ev::OnDialToneDetected, &Deliver<Ev::OnDialToneDetected, &Tnorvak::OnDialToneDetected>},
    {Ev::OnDigitDetected, &Deliver<Ev::OnDigitDetected, &Tnorvak::OnDigitDetected>},
    {Ev::OnAnswerDetected, &Deliver<Ev::OnAnswerDetected, &Tnorvak::OnAnswerDetected>},
    {Ev::OnDigitsReceived, &Deliver<Ev::OnDigitsReceived, &Tnorvak::OnDigitsReceived>},
    {Ev::OnFaxDetected, &Deliver<Ev::OnFaxDetected, &Tnorvak::OnFaxDetected>},
    {Ev::OnAfterFlash, &Deliver<Ev::OnAfterFlash, &Tnorvak::OnAfterFlash>},
    {Ev::OnPlayStop, &Deliver<Ev::OnPlayStop, &Tnorvak::OnPlayStop>},
    {Ev::OnE1StateChange, &Deliver<Ev::OnE1StateChange, &Tnorvak::OnE1StateChange>},
    {Ev::OnE1GroupB, &Deliver<Ev::OnE1GroupB, &Tnorvak::OnE1GroupB>},
    {Ev::OnPlayStart, &Deliver<Ev::OnPlayStart, &Tnorvak::OnPlayStart>},
    {Ev::OnMenu, &Deliver<Ev::OnMenu, &Tnorvak::OnMenu>},
    {Ev::OnPrompt, &Deliver<Ev::OnPrompt, &Tnorvak::OnPrompt>},
    {Ev::OnR2Received, &Deliver<Ev::OnR2Received, &Tnorvak::OnR2Received>},
    {Ev::OnCallerID, &Deliver<Ev::OnCallerID, &Tnorvak::OnCallerID>},
    {Ev::OnRecordStart, &Deliver<Ev::OnRecordStart, &Tnorvak::OnRecordStart>},
    {Ev::OnRecordStop, &Deliver<Ev::OnRecordStop, &Tnorvak::OnRecordStop>},
    {Ev::OnRecording, &Deliver<Ev::OnRecording, &Tnorvak::OnRecording>},
    {Ev::OnCallStateChange, &Deliver<Ev::OnCallStateChange, &Tnorvak::OnCallStateChange>},
    {Ev::OnAfterMakeCall, &Deliver<Ev::OnAfterMakeCall, &Tnorvak::OnAfterMakeCall>},
    {Ev::OnLoggerEvent, &Deliver<Ev::OnLoggerEvent, &Tnorvak::OnLoggerEvent>},
    {Ev::OnE1Alarm, &Deliver<Ev::OnE1Alarm, &Tnorvak::OnE1Alarm>},
    {Ev::OnErrorDetected, &Deliver<Ev::OnErrorDetected, &Tnorvak::OnErrorDetected>},
    {Ev::OnE1FramerResponse, &Deliver<Ev::OnE1FramerResponse, &Tnorvak::OnE1FramerResponse>},
    {Ev::OnAudioSignalDetected, &Deliver<Ev::OnAudioSignalDetected, &Tnorvak::OnAudioSignalDetected>},
    {Ev::OnSilenceDetected, &Deliver<Ev::OnSilenceDetected, &Tnorvak::OnSilenceDetected>},
    {Ev::OnFlashDetected, &Deliver<Ev::OnFlashDetected, &Tnorvak::OnFlashDetected>},
    {Ev::OnGSMTimeout, &Deliver<Ev::OnGSMTimeout, &Tnorvak::OnGSMTimeout>},
    {Ev::OnGSMMessage, &Deliver<Ev::OnGSMMessage, &Tnorvak::OnGSMMessage>},
    {Ev::OnGSMSMSSent, &Deliver<Ev::OnGSMSMSSent, &Tnorvak::OnGSMSMSSent>},
    {Ev::OnGSMError, &Deliver<Ev::OnGSMError, &Tnorvak::OnGSMError>},
    {Ev::OnGSMSMSReceived, &Deliver<Ev::OnGSMSMSReceived, &Tnorvak::OnGSMSMSReceived>},
    {Ev::OnGSMReady, &Deliver<Ev::OnGSMReady, &Tnorvak::OnGSMReady>},
    {Ev::OnGSMSignalQuality, &Deliver<Ev::OnGSMSignalQuality, &Tnorvak::OnGSMSignalQuality>},
    {Ev::OnGSMReturnOK, &Deliver<Ev::OnGSMReturnOK, &Tnorvak::OnGSMReturnOK>},
    {Ev::OnGSMOtherCall, &Deliver<Ev::OnGSMOtherCall, &Tnorvak::OnGSMOtherCall>},
    {Ev::OnGSMMemory, &Deliver<Ev::OnGSMMemory, &Tnorvak::OnGSMMemory>},
    {Ev::OnGSMMemoryFull, &Deliver<Ev::OnGSMMemoryFull, &Tnorvak::OnGSMMemoryFull>},
    {Ev::OnCallProgressTimeout, &Deliver<Ev::OnCallProgressTimeout, &Tnorvak::OnCallProgressTimeout>},

}};
// clang-format on

constexpr bool RoutesInTableOrder()
{
    // A forgotten row is caught too: the array would be filled up with a zero event at its end,
    // which does not match its position there.
    for (std::size_t i = 0; i < kEventRoutes.size(); ++i)
        if (kEventRoutes[i].event != static_cast<Ev>(i))
            return false;
    return true;
}
// InvokeEvent picks a route by position alone, so a row out of order would call the wrong handler
// without any other sign.
static_assert(RoutesInTableOrder(), "one route per event, in the order of the events table");

// The index is a position in the events table, not a dispatch number. The downcast holds because
// kControlData, which carries this function, is handed out only by Tnorvak::ControlData.
void InvokeEvent(TOleControl* control, int index, const DISPPARAMS& params)
{
    // An index outside 0 to 44 is dropped silently.
    if (index >= 0 && static_cast<std::size_t>(index) < kEventRoutes.size())
        kEventRoutes[index].deliver(static_cast<Tnorvak*>(control), params);
}

// The numbers keep the order of the events table, the same order as the routes, so one index
// serves both arrays.
constexpr std::array<DISPID, norvak::kEventCount> kEventDispIds = [] {
    std::array<DISPID, norvak::kEventCount> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = norvak::kEvents[i].dispid;
    return ids;
}();

// The description holds a pointer into kEventDispIds, which has static storage and therefore stays
// valid for every component.
const TControlData kControlData{
    norvak::CLSID_norvak,
    norvak::DIID__DnorvakEvents,
    norvak::kEventCount,
    kEventDispIds.data(),
    0, // no standard properties mirrored
    0, // no font properties
    0, // no picture properties
    &InvokeEvent,
};

} // namespace

// If creation fails the exception leaves the constructor, so the destructor below does not run for
// that object.
Tnorvak::Tnorvak(QWidget* parent) : TOleControl(parent)
{
    // By the time this body runs, virtual calls reach Tnorvak's own ControlData, which would not
    // be so in the base constructor.
    CreateInstance();
}

// The handler slots still exist while this body runs, so an event raised during closing finds live
// members.
Tnorvak::~Tnorvak()
{
    // The host lets go of the control first; the default interface goes last.
    DestroyControl();
}

const TControlData& Tnorvak::ControlData() const
{
    return kControlData;
}

// The returned pointer is borrowed from defaultInterface_; callers must not release it.
IDispatch* Tnorvak::DefaultInterface()
{
    if (!defaultInterface_) {
        // The local pointer keeps the member empty until the query has succeeded, so after a
        // failure the next operation asks the control again.
        ComPtr<IDispatch> candidate;
        // A control that reports success but hands back null is treated like one that refuses the
        // interface.
        if (FAILED(ControlDispatch()->QueryInterface(norvak::DIID__Dnorvak,
                                                     reinterpret_cast<void**>(candidate.GetAddressOf()))) ||
            !candidate)
            throw EOleError(QStringLiteral("Interface not supported"));
        defaultInterface_ = std::move(candidate);
    }
    return defaultInterface_.Get();
}

SHORT Tnorvak::InvokeOperation(const norvak::OperationInfo& operation, DispArgs& args)
{
    // This comes first, so a control without _Dnorvak raises before anything is invoked.
    IDispatch* dispatch = DefaultInterface();
    Variant result;
    InitResult(&result);
    // A failure raises here, so the result below is read only after a successful call.
    DispatchInvoke(dispatch, operation.dispid, DISPATCH_METHOD, args.Params(), &result);
    // The low 16 bits are taken as they are: a VT_I4 of 0x0001FFFF becomes -1 and 0x00010000
    // becomes 0. An operation without a result gives 0 whatever the control wrote.
    return operation.result == norvak::Result::None ? 0 : LowWord(result);
}

// A is deduced from the wrapper's parameters, so each wrapper's declared types are what is checked
// against the row and then sent.
template <Op O, class... A>
SHORT Tnorvak::Call(const A&... args)
{
    constexpr const norvak::OperationInfo& operation = norvak::Info(O);
    static_assert(sizeof...(A) == operation.argc, "as many arguments as the operation's row gives");
    static_assert(ArgsMatch<O, A...>(std::make_index_sequence<sizeof...(A)>{}),
                  "argument types are those of the operation's row");
    // The list must be a named local that lives through the invoke, because the arguments are read
    // from it there.
    DispArgs list(args...);
    return InvokeOperation(operation, list);
}

// These wrappers pass their parameters on in declared order and with unchanged types; a changed
// signature or row no longer compiles until both agree.
SHORT Tnorvak::StartLibrary() { return Call<Op::StartLibrary>(); }
SHORT Tnorvak::ShutdownLibrary() { return Call<Op::ShutdownLibrary>(); }
SHORT Tnorvak::Pickup(SHORT Port, LONG Value) { return Call<Op::Pickup>(Port, Value); }
SHORT Tnorvak::Hangup(SHORT Port) { return Call<Op::Hangup>(Port); }
SHORT Tnorvak::EnableCallProgress(SHORT Port, SHORT Mode) { return Call<Op::EnableCallProgress>(Port, Mode); }
SHORT Tnorvak::Operation24(SHORT Port, SHORT Value) { return Call<Op::Operation24>(Port, Value); }
SHORT Tnorvak::PlayFile(SHORT Port, BSTR FileName, BSTR Text, LONG Value) { return Call<Op::PlayFile>(Port, FileName, Text, Value); }
SHORT Tnorvak::StopPlayFile(SHORT Port) { return Call<Op::StopPlayFile>(Port); }
SHORT Tnorvak::RecordFile(SHORT Port, BSTR FileName, BSTR Text) { return Call<Op::RecordFile>(Port, FileName, Text); }
SHORT Tnorvak::StopRecordFile(SHORT Port) { return Call<Op::StopRecordFile>(Port); }
// The answer is the raw low word, so a VT_BOOL true arrives as -1. Compare with 0, not with 1.
SHORT Tnorvak::IsPlaying(SHORT Port) { return Call<Op::IsPlaying>(Port); }
SHORT Tnorvak::IsRecording(SHORT Port) { return Call<Op::IsRecording>(Port); }
SHORT Tnorvak::SetSilenceThreshold(SHORT Port, SHORT Threshold) { return Call<Op::SetSilenceThreshold>(Port, Threshold); }
SHORT Tnorvak::GetPortsCount() { return Call<Op::GetPortsCount>(); }
SHORT Tnorvak::GetCardsCount() { return Call<Op::GetCardsCount>(); }
SHORT Tnorvak::CreateCallProgress(SHORT Port, BSTR ConfigFile) { return Call<Op::CreateCallProgress>(Port, ConfigFile); }
SHORT Tnorvak::DestroyCallProgress(SHORT Port) { return Call<Op::DestroyCallProgress>(Port); }
SHORT Tnorvak::EnableInputBuffer(SHORT Port, SHORT Value) { return Call<Op::EnableInputBuffer>(Port, Value); }
SHORT Tnorvak::DisableInputBuffer(SHORT Port) { return Call<Op::DisableInputBuffer>(Port); }
SHORT Tnorvak::EnableSilenceDetection(SHORT Port, LONG MaxSilenceMs, SHORT Value) { return Call<Op::EnableSilenceDetection>(Port, MaxSilenceMs, Value); }
SHORT Tnorvak::DisableSilenceDetection(SHORT Port) { return Call<Op::DisableSilenceDetection>(Port); }
// The status is discarded, since the method returns nothing.
void Tnorvak::GetErrorMessage(SHORT Code, const VARIANT& Buffer) { Call<Op::GetErrorMessage>(Code, Buffer); }
// Buffer is a number that identifies a text buffer, not a pointer; the control writes the version
// text through it.
SHORT Tnorvak::GetVersion(LONG Buffer, SHORT Kind) { return Call<Op::GetVersion>(Buffer, Kind); }

// Properties bypass DefaultInterface and so keep working on a control that lacks _Dnorvak.
bool Tnorvak::DriverEnabled()
{
    Variant value = GetProperty(norvak::Info(norvak::Prop::DriverEnabled).dispid);
    // Any nonzero low word counts as true, whatever the type: VT_I2 1 is true, while VT_I4
    // 0x00010000 is false.
    return LowWordFlag(value);
}

void Tnorvak::SetDriverEnabled(bool value)
{
    SetProperty(norvak::Info(norvak::Prop::DriverEnabled).dispid, BoolVariant(value));
}

BStr Tnorvak::StockSigPath()
{
    Variant value = GetProperty(norvak::Info(norvak::Prop::StockSigPath).dispid);
    return TakeBstr(value);
}

void Tnorvak::SetStockSigPath(BSTR value)
{
    // The variant only borrows the caller's string, which must stay valid until the put returns.
    SetProperty(norvak::Info(norvak::Prop::StockSigPath).dispid, BorrowedBstrVariant(value));
}

BStr Tnorvak::ConfigPath()
{
    Variant value = GetProperty(norvak::Info(norvak::Prop::ConfigPath).dispid);
    return TakeBstr(value);
}

void Tnorvak::SetConfigPath(BSTR value)
{
    SetProperty(norvak::Info(norvak::Prop::ConfigPath).dispid, BorrowedBstrVariant(value));
}
