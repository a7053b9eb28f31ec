// Tnorvak against the scriptable test control: the marshalling of every
// operation and property, the delivery of every event, the control's
// lifecycle in the host and the failure paths.
#include "telephony/norvakLib_TLB.h"
#include "telephony/tests/testcontrol/TestControl.h"

#include "platform/vcl/Forms.h"
#include "platform/vcl/tests/TestSupport.h"

#include <QBuffer>
#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using norvak::Ev;
using norvak::Op;

namespace {

TApplication& App() { return TestApplication("norvak_component_test"); }

// The stored state of norvak1: version, extent, a word, two paths.
QByteArray StoredControlState()
{
    QByteArray b;
    // The lowest byte goes first, independent of the machine's byte order: 0x00040000 is stored as
    // 00 00 04 00.
    const auto le32 = [&b](quint32 v) {
        for (int i = 0; i < 4; ++i)
            b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // One length byte precedes the text and no terminator follows, so a path can have at most 255
    // characters.
    const auto path = [&b](const char* text) {
        b.append(static_cast<char>(qstrlen(text)));
        b.append(text);
    };
    // The four numbers take 16 bytes and the paths 1 + 43 and 1 + 32, which gives the 93 bytes the
    // lifecycle tests expect in Load(93).
    le32(0x00040000);
    le32(2646);
    le32(1323);
    le32(0);
    path("C:\\Arquivos de programas\\Norvak4\\StockSigs\\");
    path("C:\\Arquivos de programas\\Norvak4");
    return b;
}

// ---- sample arguments by position, and a caller per operation -------------

SHORT SampleI2(std::size_t k) { return static_cast<SHORT>(-111 * static_cast<int>(k + 1)); }
// Each position has its own value, so swapped arguments show up: position 1 gives -222 as a SHORT
// and 0x12345601 as a LONG. The filled upper half also reveals a LONG cut down to 16 bits.
LONG SampleI4(std::size_t k) { return 0x12345600 + static_cast<LONG>(k); }
// Letters outside ASCII make a lossy text conversion visible, and the letter in the middle tells
// the positions apart.
std::u16string SampleText(std::size_t k) { return u"texto " + std::u16string(1, u'A' + k) + u" ção"; }

// Owns the strings and variants that the calls only borrow, so it must live until the recorded
// pointers have been compared. Four entries suffice because PlayFile, with four parameters, is the
// longest operation.
struct Samples {
    std::array<BStr, 4> texts;
    std::array<Variant, 4> variants;
    Samples()
    {
        for (std::size_t k = 0; k < 4; ++k) {
            texts[k] = BStr(SampleText(k));
            // The inner value is a VT_I4, so the test can tell a variant passed by value from one
            // wrapped in another variant.
            variants[k] = Variant::I4(0x4000 + static_cast<LONG>(k));
        }
    }
};

// decltype(auto) lets the numeric branches return values and the last one a reference to the
// stored variant. T must be exactly one of the parameter types; anything else falls through to the
// variant.
template <class T>
decltype(auto) Sample(Samples& s, std::size_t k)
{
    if constexpr (std::is_same_v<T, SHORT>)
        return SampleI2(k);
    else if constexpr (std::is_same_v<T, LONG>)
        return SampleI4(k);
    else if constexpr (std::is_same_v<T, BSTR>)
        return s.texts[k].Get();
    else
        return static_cast<const VARIANT&>(s.variants[k]);
}

using OpCaller = SHORT (*)(Tnorvak&, Samples&);

// The unnamed member pointer is not called; it only lets the compiler deduce the return and
// parameter types of Method.
template <auto Method, class R, class... A, std::size_t... K>
SHORT CallWithSamples(Tnorvak& t, Samples& s, R (Tnorvak::*)(A...), std::index_sequence<K...>)
{
    // A void method reports 0, the same value the operations test expects for a row without a
    // result.
    if constexpr (std::is_void_v<R>) {
        (t.*Method)(Sample<std::remove_cvref_t<A>>(s, K)...);
        return 0;
    } else {
        return (t.*Method)(Sample<std::remove_cvref_t<A>>(s, K)...);
    }
}

// Reduces methods of differing signatures to one function pointer type, so that they can stand in
// a table.
template <auto Method>
SHORT CallOp(Tnorvak& t, Samples& s)
{
    // The generic lambda takes the signature apart. For Pickup, A is SHORT, LONG and the positions
    // are 0 and 1, so the call becomes Pickup(-111, 0x12345601).
    return [&]<class R, class... A>(R (Tnorvak::*m)(A...)) {
        return CallWithSamples<Method>(t, s, m, std::index_sequence_for<A...>{});
    }(Method);
}

// In the order of the operations table.
constexpr std::array<OpCaller, norvak::kOperationCount> kCallers{
    &CallOp<&Tnorvak::StartLibrary>,       &CallOp<&Tnorvak::ShutdownLibrary>,
    &CallOp<&Tnorvak::Pickup>,             &CallOp<&Tnorvak::Hangup>,
    &CallOp<&Tnorvak::EnableCallProgress>, &CallOp<&Tnorvak::Operation24>,
    &CallOp<&Tnorvak::PlayFile>,           &CallOp<&Tnorvak::StopPlayFile>,
    &CallOp<&Tnorvak::RecordFile>,         &CallOp<&Tnorvak::StopRecordFile>,
    &CallOp<&Tnorvak::IsPlaying>,          &CallOp<&Tnorvak::IsRecording>,
    &CallOp<&Tnorvak::SetSilenceThreshold>, &CallOp<&Tnorvak::GetPortsCount>,
    &CallOp<&Tnorvak::GetCardsCount>,      &CallOp<&Tnorvak::CreateCallProgress>,
    &CallOp<&Tnorvak::DestroyCallProgress>, &CallOp<&Tnorvak::EnableInputBuffer>,
    &CallOp<&Tnorvak::DisableInputBuffer>, &CallOp<&Tnorvak::EnableSilenceDetection>,
    &CallOp<&Tnorvak::DisableSilenceDetection>, &CallOp<&Tnorvak::GetErrorMessage>,
    &CallOp<&Tnorvak::GetVersion>,
};

// ---- handler slots that record their calls ---------------------------------

struct Delivered {
    // The position in kSlots at which the handler was bound, hence also the position of its event
    // in the events table.
    int slot;
    TObject* sender;
    std::vector<LONGLONG> values;  // I2 / I4 parameters
    std::vector<std::u16string> texts; // Bstr parameters
};

// The parameter types come from the slot itself, so one template fits all handler types. The log
// is held by pointer and must outlive the binding.
template <class... P>
void Bind(std::function<void(TObject*, P...)>& slot, int index, std::vector<Delivered>* log)
{
    slot = [index, log](TObject* sender, P... p) {
        Delivered d{index, sender, {}, {}};
        // Numbers and texts go to separate lists, each in parameter order; how they were
        // interleaved is not kept. Texts are copied because the control's string is valid only
        // during the call.
        const auto keep = [&d](auto v) {
            // A null BSTR is recorded as an empty text, as a std::u16string cannot be built from a
            // null pointer.
            if constexpr (std::is_same_v<decltype(v), BSTR>)
                d.texts.push_back(v ? std::u16string(v) : std::u16string());
            else
                d.values.push_back(v);
        };
        (keep(p), ...);
        log->push_back(std::move(d));
    };
}

// Making the slot a template argument gives every binder the same signature, which the table below
// needs.
template <auto Slot>
void BindSlot(Tnorvak& t, int index, std::vector<Delivered>* log)
{
    Bind(t.*Slot, index, log);
}
using SlotBinder = void (*)(Tnorvak&, int, std::vector<Delivered>*);

// In the order of the events table.
constexpr std::array<SlotBinder, norvak::kEventCount> kSlots{
    &BindSlot<&Tnorvak::OnAfterPickup>, &BindSlot<&Tnorvak::OnBusyDetected>, &BindSlot<&Tnorvak::OnAfterDial>,
    &BindSlot<&Tnorvak::OnRingDetected>, &BindSlot<&Tnorvak::OnLineReady>, &BindSlot<&Tnorvak::OnLineOff>,
    &BindSlot<&Tnorvak::OnCalling>, &BindSlot<&Tnorvak::OnDialToneDetected>, &BindSlot<&Tnorvak::OnDigitDetected>,
    &BindSlot<&Tnorvak::OnAnswerDetected>, &BindSlot<&Tnorvak::OnDigitsReceived>, &BindSlot<&Tnorvak::OnFaxDetected>,
    &BindSlot<&Tnorvak::OnAfterFlash>, &BindSlot<&Tnorvak::OnPlayStop>, &BindSlot<&Tnorvak::OnE1StateChange>,
    &BindSlot<&Tnorvak::OnE1GroupB>, &BindSlot<&Tnorvak::OnPlayStart>, &BindSlot<&Tnorvak::OnMenu>,
    &BindSlot<&Tnorvak::OnPrompt>, &BindSlot<&Tnorvak::OnR2Received>, &BindSlot<&Tnorvak::OnCallerID>,
    &BindSlot<&Tnorvak::OnRecordStart>, &BindSlot<&Tnorvak::OnRecordStop>, &BindSlot<&Tnorvak::OnRecording>,
    &BindSlot<&Tnorvak::OnCallStateChange>, &BindSlot<&Tnorvak::OnAfterMakeCall>, &BindSlot<&Tnorvak::OnLoggerEvent>,
    &BindSlot<&Tnorvak::OnE1Alarm>, &BindSlot<&Tnorvak::OnErrorDetected>, &BindSlot<&Tnorvak::OnE1FramerResponse>,
    &BindSlot<&Tnorvak::OnAudioSignalDetected>, &BindSlot<&Tnorvak::OnSilenceDetected>,
    &BindSlot<&Tnorvak::OnFlashDetected>, &BindSlot<&Tnorvak::OnGSMTimeout>, &BindSlot<&Tnorvak::OnGSMMessage>,
    &BindSlot<&Tnorvak::OnGSMSMSSent>, &BindSlot<&Tnorvak::OnGSMError>, &BindSlot<&Tnorvak::OnGSMSMSReceived>,
    &BindSlot<&Tnorvak::OnGSMReady>, &BindSlot<&Tnorvak::OnGSMSignalQuality>, &BindSlot<&Tnorvak::OnGSMReturnOK>,
    &BindSlot<&Tnorvak::OnGSMOtherCall>, &BindSlot<&Tnorvak::OnGSMMemory>, &BindSlot<&Tnorvak::OnGSMMemoryFull>,
    &BindSlot<&Tnorvak::OnCallProgressTimeout>,
};

// ---- the fixture -------------------------------------------------------------

class NorvakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the component exists, so that any report raised from then on is
        // recorded instead of waiting for a user.
        App().SetMessageBoxHook([this](const MessageBoxRequest& r) {
            // The request is stored before the callback runs, so events fired from inside the
            // callback already find it in boxes.
            boxes.push_back(r);
            // Unset in tests that do not need it, and calling an empty std::function would itself
            // throw.
            if (whileBoxOpen)
                whileBoxOpen();
            return IDOK;
        });
        ComPtr<ITestControlClass> cls = TestControlClass();
        ASSERT_TRUE(cls);
        // These settings belong to the class, not to one control. A previous test may have changed
        // them, so they are put back before Create reads them.
        cls->SetMiscStatus(0);
        cls->FailCreation(S_OK);
        Create();
    }
    void TearDown() override
    {
        // The component must go before its panel: a Qt parent deletes its children, and the
        // unique_ptr would then delete the component a second time.
        control.Reset();
        norvak.reset();
        panel.reset();
        // The hook captures this fixture, so it must not stay installed after the test.
        App().SetMessageBoxHook(nullptr);
    }

    void Create(QWidget* parent = nullptr)
    {
        // The old component is destroyed before the new one is made, so a test that calls Create
        // again does not have two at once.
        norvak.reset();
        norvak = std::make_unique<Tnorvak>(parent);
        // Refreshes the test's view as well; scripts and records made on the previous control do
        // not carry over.
        control = TestControlOf(norvak->OleObject());
        ASSERT_TRUE(control);
    }
    // Each handler gets its table position as its index, which is what Delivered::slot is later
    // compared with.
    void BindAllSlots()
    {
        for (std::size_t i = 0; i < kSlots.size(); ++i)
            kSlots[i](*norvak, static_cast<int>(i), &delivered);
    }
    // Any operation would do. The first one initialises the control and connects its events, and
    // before that there is no sink to fire into.
    void FirstUse() { norvak->GetCardsCount(); }
    // The component on a panel of its own, as on a form.
    void CreateOnPanel()
    {
        panel = std::make_unique<QWidget>();
        // With the panel as parent, showing the panel also shows the component, which is what
        // triggers activation.
        Create(panel.get());
    }

    std::unique_ptr<QWidget> panel; // goes after the component
    std::unique_ptr<Tnorvak> norvak;
    // The test's own reference. It keeps the control and its records readable after the component
    // is destroyed.
    ComPtr<ITestControl> control;
    std::vector<MessageBoxRequest> boxes;
    std::function<void()> whileBoxOpen;
    std::vector<Delivered> delivered;
};

// ---- operations ----------------------------------------------------------------

TEST_F(NorvakTest, EveryOperationIsOneInvokeMarshalledAsItsRowSays)
{
    for (std::size_t i = 0; i < norvak::kOperationCount; ++i) {
        const norvak::OperationInfo& op = norvak::kOperations[i];
        SCOPED_TRACE(std::string(op.name));
        // The upper half 0x7A5B must be dropped, and the low half 0x8001 has its sign bit set, so
        // the expected SHORT is -32767.
        control->Script(op.dispid, TestReply::Raw(VT_I4, 0x7A5B0000 | 0x8001));
        // Drops the records of the previous round, so that exactly one invoke can be demanded
        // below.
        control->ClearRecords();
        Samples s;

        // The callers and the rows share one order; the same index names the method and its
        // description.
        const SHORT result = kCallers[i](*norvak, s);

        ASSERT_EQ(control->Invokes().size(), 1u);
        const RecordedInvoke& r = control->Invokes()[0];
        EXPECT_EQ(r.dispid, op.dispid);
        EXPECT_EQ(r.flags, DISPATCH_METHOD);
        EXPECT_TRUE(r.riid == IID_NULL);
        EXPECT_EQ(r.lcid, 0u);
        // Operations go through _Dnorvak, unlike properties, whose test demands the opposite.
        EXPECT_TRUE(r.viaDefaultInterface);
        EXPECT_TRUE(r.namedArgs.empty());
        EXPECT_TRUE(r.hasResult);
        // The result must arrive empty, so that a control that writes nothing yields 0 and not
        // leftovers.
        EXPECT_EQ(r.resultVtOnEntry, VT_EMPTY);
        EXPECT_EQ(r.resultValueOnEntry, 0);
        EXPECT_TRUE(r.hasExcepInfo);
        EXPECT_FALSE(r.hasArgErr);
        ASSERT_EQ(r.args.size(), op.argc);
        for (std::size_t k = 0; k < op.argc; ++k) {
            SCOPED_TRACE(k);
            // For an operation with two arguments, k 0 is found at index 1 and k 1 at index 0.
            const RecordedArg& a = r.args[op.argc - 1 - k]; // last argument first
            switch (op.args[k]) {
            case norvak::Arg::I2:
                EXPECT_EQ(a.vt, VT_I2);
                EXPECT_EQ(a.value, SampleI2(k));
                break;
            case norvak::Arg::I4:
                EXPECT_EQ(a.vt, VT_I4);
                EXPECT_EQ(a.value, SampleI4(k));
                break;
            case norvak::Arg::Bstr:
                EXPECT_EQ(a.vt, VT_BSTR);
                // The pointers are compared, not the characters: an equal text at another address
                // would mean a copy was made.
                EXPECT_EQ(a.bstr, s.texts[k].Get()) << "borrowed, not copied";
                EXPECT_EQ(a.text, SampleText(k));
                break;
            case norvak::Arg::Variant:
                EXPECT_EQ(a.vt, VT_I4) << "by value";
                EXPECT_EQ(a.value, 0x4000 + static_cast<LONG>(k));
                break;
            }
        }
        // Even a scripted answer of 0x7A5B8001 must come out as 0 where the row says there is no
        // result.
        EXPECT_EQ(result, op.result == norvak::Result::None ? 0 : static_cast<SHORT>(0x8001));
    }
}

TEST_F(NorvakTest, ResultIsTheLowWordOfTheValueWithoutConversion)
{
    struct Row {
        TestReply reply;
        SHORT expected;
    };
    // The type tag plays no part. 0x0001FFFF keeps 0xFFFF and reads as -1, 0x00010000 keeps 0, and
    // a VT_BOOL of 1 stays 1 and is not normalised to -1. Without any value the answer is 0.
    const Row rows[] = {
        {TestReply::Status(7), 7},
        {TestReply::Status(-3), -3},
        {TestReply::Raw(VT_I4, 0x00010000), 0},
        {TestReply::Raw(VT_I4, 0x0001FFFF), -1},
        {TestReply::Raw(VT_BOOL, 1), 1},
        {TestReply::Raw(VT_BOOL, 0xFFFF), -1},
        {TestReply::Raw(VT_EMPTY, 0), 0},
        {TestReply::NoResult(), 0},
    };
    for (const Row& row : rows) {
        control->Script(39, row.reply);
        EXPECT_EQ(norvak->IsPlaying(1), row.expected);
    }
}

TEST_F(NorvakTest, TextBufferIsWrittenByTheControlThroughItsHandle)
{
    char buffer[TEXTBUFFER_BYTES] = {};
    TextBufferHandle handle(buffer);
    TestReply reply = TestReply::Status(0);
    // GetVersion sends two arguments in reverse, so rgvarg[1] is the first one, the buffer's
    // handle, and rgvarg[0] is the kind.
    reply.action = [](const DISPPARAMS& p) { CoWriteTextBuffer(p.rgvarg[1].lVal, "Norvak 4.1"); };
    control->Script(252, reply);
    // The return value is only the status; the text comes back through the buffer.
    EXPECT_EQ(norvak->GetVersion(handle.Get(), 1), 0);
    EXPECT_STREQ(buffer, "Norvak 4.1");
}

// ---- properties ------------------------------------------------------------------

TEST_F(NorvakTest, PropertiesGoThroughTheControlsDispatch)
{
    struct Row {
        TestReply reply;
        bool expected;
    };
    // The flag also looks at the low word alone: the VT_I4 of 0x00010000 is nonzero as a whole but
    // still reads as false.
    const Row rows[] = {
        {TestReply::Raw(VT_BOOL, 0xFFFF), true},
        {TestReply::Raw(VT_I2, 1), true},
        {TestReply::Raw(VT_I4, 0x00010000), false},
        {TestReply::Raw(VT_BOOL, 0), false},
    };
    for (const Row& row : rows) {
        control->Script(155, row.reply);
        control->ClearRecords();
        EXPECT_EQ(norvak->DriverEnabled(), row.expected);
        ASSERT_EQ(control->Invokes().size(), 1u);
        const RecordedInvoke& r = control->Invokes()[0];
        EXPECT_EQ(r.dispid, 155);
        EXPECT_EQ(r.flags, DISPATCH_PROPERTYGET);
        // The get must reach the control's own IDispatch, so that it works without the default
        // interface.
        EXPECT_FALSE(r.viaDefaultInterface);
        EXPECT_TRUE(r.riid == IID_NULL);
        EXPECT_EQ(r.lcid, 0u);
        EXPECT_TRUE(r.args.empty());
        EXPECT_TRUE(r.hasResult);
        EXPECT_EQ(r.resultVtOnEntry, VT_EMPTY);
        EXPECT_TRUE(r.hasExcepInfo);
    }

    control->Script(8, TestReply::Text(u"C:\\sigs\\"));
    control->Script(7, TestReply::Text(u"C:\\cfg"));
    EXPECT_EQ(norvak->StockSigPath().Utf8(), "C:\\sigs\\");
    EXPECT_EQ(norvak->ConfigPath().Utf8(), "C:\\cfg");
}

TEST_F(NorvakTest, PropertyPutsSendOneValueUnderThePutIdentifier)
{
    // Kept alive over all rows, since the puts send this very pointer.
    BStr path(u"D:\\x");
    struct Row {
        std::function<void()> put;
        DISPID dispid;
        VARTYPE vt;
        LONGLONG value;
    };
    // A true flag must be sent as -1, the automation form of true. The 0 in the text rows is a
    // filler that is not compared.
    const Row rows[] = {
        {[&] { norvak->SetDriverEnabled(true); }, 155, VT_BOOL, -1},
        {[&] { norvak->SetDriverEnabled(false); }, 155, VT_BOOL, 0},
        {[&] { norvak->SetStockSigPath(path.Get()); }, 8, VT_BSTR, 0},
        {[&] { norvak->SetConfigPath(path.Get()); }, 7, VT_BSTR, 0},
    };
    for (const Row& row : rows) {
        control->ClearRecords();
        row.put();
        ASSERT_EQ(control->Invokes().size(), 1u);
        const RecordedInvoke& r = control->Invokes()[0];
        EXPECT_EQ(r.dispid, row.dispid);
        EXPECT_EQ(r.flags, DISPATCH_PROPERTYPUT);
        EXPECT_FALSE(r.viaDefaultInterface);
        // Automation requires the new value of a property put to be named DISPID_PROPERTYPUT; a
        // plain positional argument is not enough.
        EXPECT_EQ(r.namedArgs, std::vector<DISPID>{DISPID_PROPERTYPUT});
        ASSERT_EQ(r.args.size(), 1u);
        EXPECT_EQ(r.args[0].vt, row.vt);
        // For texts the address is checked, which shows that the string was lent and not copied.
        if (row.vt == VT_BSTR)
            EXPECT_EQ(r.args[0].bstr, path.Get());
        else
            EXPECT_EQ(r.args[0].value, row.value);
    }
}

// ---- events ------------------------------------------------------------------------

TEST_F(NorvakTest, EveryEventReachesItsSlotWithItsArguments)
{
    BindAllSlots();
    // The sink is connected at the first use, so this must come before any Fire.
    FirstUse();
    for (std::size_t i = 0; i < norvak::kEventCount; ++i) {
        const norvak::EventInfo& ev = norvak::kEvents[i];
        SCOPED_TRACE(std::string(ev.name));
        // Owns the strings that args only borrows, so it has to last through Fire. No handler type
        // has more than one text parameter, so the vector does not grow after a pointer has been
        // taken.
        std::vector<BStr> texts;
        std::vector<Variant> args;
        // The arguments are built in declared order, and the expectations below read them back in
        // the same order.
        for (std::size_t k = 0; k < ev.paramc; ++k) {
            switch (ev.params[k]) {
            case norvak::Param::I2:
                args.push_back(Variant::I2(SampleI2(k)));
                break;
            case norvak::Param::I4:
                args.push_back(Variant::I4(SampleI4(k)));
                break;
            case norvak::Param::Bstr:
                texts.emplace_back(SampleText(k));
                args.push_back(Variant::BorrowBstr(texts.back().Get()));
                break;
            }
        }
        // Each round must deliver exactly one call, so earlier ones are removed first.
        delivered.clear();

        EXPECT_EQ(control->Fire(ev.dispid, args), S_OK);

        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].slot, static_cast<int>(i));
        EXPECT_EQ(delivered[0].sender, norvak.get());
        // Two separate counters are needed because Delivered splits numbers from texts. For a
        // number, a text and a number, the last one is values[1].
        std::size_t value = 0, text = 0;
        for (std::size_t k = 0; k < ev.paramc; ++k) {
            if (ev.params[k] == norvak::Param::Bstr)
                EXPECT_EQ(delivered[0].texts.at(text++), SampleText(k));
            else
                EXPECT_EQ(delivered[0].values.at(value++),
                          ev.params[k] == norvak::Param::I2 ? SampleI2(k) : SampleI4(k));
        }
    }
}

TEST_F(NorvakTest, SixteenBitParametersTakeTheLowWordAsItComes)
{
    BindAllSlots();
    FirstUse();
    // 0x00050003 gives 3 and 0x7FFFFFFF gives 0xFFFF, which is -1; neither is clamped or refused
    // for being too large for 16 bits.
    control->Fire(914, {Variant::I4(0x00050003), Variant::I4(0x7FFFFFFF)});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].values, (std::vector<LONGLONG>{3, -1}));
}

TEST_F(NorvakTest, NumbersOfNoEventAndTheStandardRangeRunNoHandler)
{
    BindAllSlots();
    FirstUse();
    // Mixes numbers around the events' range with the negative ones of the standard events. All
    // slots are bound, so any wrong match would leave an entry in the log.
    const DISPID ignored[] = {915, 916, 917, 949, 900, 0, -1, -599, -608, -600, -601, -602, -603, -604, -605, -606, -607};
    for (DISPID dispid : ignored) {
        SCOPED_TRACE(dispid);
        // The control still gets S_OK; an unknown event is not an error to it.
        EXPECT_EQ(control->Fire(dispid, {Variant::I2(1), Variant::I2(2)}), S_OK);
    }
    EXPECT_TRUE(delivered.empty());
}

TEST_F(NorvakTest, EmptySlotsIgnoreTheirEvents)
{
    FirstUse();
    for (const norvak::EventInfo& ev : norvak::kEvents) {
        // Four arguments satisfy even the longest event, OnE1Alarm, so it is the empty slot and
        // not a short argument list that stops the call.
        EXPECT_EQ(control->Fire(ev.dispid, {Variant::I2(1), Variant::I2(2), Variant::I2(3), Variant::I2(4)}), S_OK);
    }
    // Calling an empty std::function would throw, and the exception would show up here as a
    // message box.
    EXPECT_TRUE(boxes.empty());
}

TEST_F(NorvakTest, EventWithFewerArgumentsThanParametersIsNotDelivered)
{
    BindAllSlots();
    FirstUse();
    // Event 914 takes two parameters and gets one.
    EXPECT_EQ(control->Fire(914, {Variant::I2(2)}), S_OK);
    EXPECT_EQ(control->Fire(931, {Variant::I2(1), Variant::I2(2), Variant::I2(3)}), S_OK);
    // A null argument array with a count of 0 must be refused by the count, before any element is
    // read.
    EXPECT_EQ(control->Fire(901, nullptr, 0), S_OK);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(NorvakTest, HandlerExceptionIsReportedAndTheControlGetsOk)
{
    BindAllSlots();
    // Replaces the recording handler of this one slot, so its own event leaves nothing in
    // delivered.
    norvak->OnPlayStop = [](TObject*, SHORT, SHORT) { throw EOleError(QStringLiteral("Falhou a porta")); };
    FirstUse();

    EXPECT_EQ(control->Fire(914, {Variant::I2(2), Variant::I2(0)}), S_OK);
    ASSERT_EQ(boxes.size(), 1u);
    // The report adds a full stop that the exception's message does not have.
    EXPECT_EQ(boxes[0].text, QStringLiteral("Falhou a porta."));
    EXPECT_EQ(boxes[0].caption, App().Title());
    EXPECT_EQ(boxes[0].flags & MB_ICONERROR, MB_ICONERROR);

    // A throwing handler must not break the connection: the next event still arrives, and it is
    // the only one recorded.
    EXPECT_EQ(control->Fire(904, {Variant::I2(3)}), S_OK);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].slot, static_cast<int>(Ev::OnRingDetected));
}

TEST_F(NorvakTest, EventsArriveWhileAReportIsOpen)
{
    BindAllSlots();
    norvak->OnPlayStop = [](TObject*, SHORT, SHORT) { throw EOleError(QStringLiteral("x")); };
    FirstUse();
    // Fires from inside the message box callback, while the failed handler's report is still being
    // shown. The inner handler does not throw, so no second box opens.
    whileBoxOpen = [this] { control->Fire(904, {Variant::I2(5)}); };
    control->Fire(914, {Variant::I2(2), Variant::I2(0)});
    // Only the nested event is counted, since the handler that threw records nothing.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].values, std::vector<LONGLONG>{5});
}

TEST_F(NorvakTest, SinkAnswersForItsInterfacesOnlyAndLeavesResultsAlone)
{
    FirstUse();
    IDispatch* sink = control->Sink();
    ASSERT_NE(sink, nullptr);
    // All three interfaces must answer with the same pointer, as one object implements them.
    for (const IID& iid : {IID_IUnknown, IID_IDispatch, norvak::DIID__DnorvakEvents}) {
        void* p = nullptr;
        EXPECT_EQ(sink->QueryInterface(iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<void*>(sink));
    }
    // Starts out as a nonzero value, so that the check for null proves the failed query cleared
    // it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(norvak::DIID__Dnorvak, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // A nonzero start shows that the 0 was really written by the call.
    UINT count = 7;
    EXPECT_EQ(sink->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sink->GetTypeInfo(0, 0, nullptr), E_NOTIMPL);
    ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(sink->GetTypeInfo(0, 0, &typeInfo), E_NOTIMPL);
    EXPECT_EQ(typeInfo, nullptr) << "the out-parameter is cleared";
    EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);

    BindAllSlots();
    VARIANTARG arg{};
    arg.vt = VT_I2;
    arg.iVal = 4;
    // One positional argument and no named ones. Invoke is called directly here, because flags and
    // interface id have to be chosen by the test.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // Result and exception record are filled beforehand; finding 99 and 123 unchanged afterwards
    // shows the sink does not write to them.
    VARIANT result{};
    result.vt = VT_I4;
    result.lVal = 99;
    EXCEPINFO excepInfo{};
    excepInfo.scode = 123;
    EXPECT_EQ(sink->Invoke(904, IID_IDispatch, 1046, DISPATCH_PROPERTYGET, &params, &result, &excepInfo, nullptr), S_OK);
    EXPECT_EQ(delivered.size(), 1u) << "kind, locale and interface id are not looked at";
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 99);
    EXPECT_EQ(excepInfo.scode, 123);
}

TEST_F(NorvakTest, AnyHandlerExceptionIsReported)
{
    // An int has no exception class and no message, so this covers the case where nothing is known
    // about what was thrown.
    norvak->OnRingDetected = [](TObject*, SHORT) { throw 42; };
    FirstUse();
    EXPECT_EQ(control->Fire(904, {Variant::I2(1)}), S_OK);
    EXPECT_EQ(boxes.size(), 1u);
}

// ---- lifecycle -------------------------------------------------------------------

TEST_F(NorvakTest, FirstUseLoadsTheStoredStateThenConnectsEvents)
{
    const QByteArray state = StoredControlState();
    ASSERT_EQ(state.size(), 93);
    // Only stores the bytes. The control has so far been asked for its status alone, which happens
    // at creation.
    norvak->SetControlData(state);
    EXPECT_EQ(control->Lifecycle(), std::vector<std::string>{"GetMiscStatus"});
    EXPECT_FALSE(control->HasSink());
    EXPECT_TRUE(norvak->HasControlData()) << "kept until the first use";

    norvak->GetVersion(0, 0);
    // The state must be loaded before events are connected, so that the control is initialised by
    // the time it can call back.
    EXPECT_EQ(control->Lifecycle(), (std::vector<std::string>{"GetMiscStatus", "Load(93)", "FindConnectionPoint", "Advise"}));
    EXPECT_EQ(control->LoadedBytes(), std::vector<BYTE>(state.begin(), state.end()));
    EXPECT_FALSE(norvak->HasControlData()) << "dropped once loaded";
    EXPECT_TRUE(control->HasSink());
    // Loading and connecting are not dispatch calls, so only GetVersion itself is counted.
    ASSERT_EQ(control->Invokes().size(), 1u);

    norvak->GetVersion(0, 1);
    norvak->DriverEnabled();
    // Neither a further operation nor a property repeats any of the four steps.
    EXPECT_EQ(control->Lifecycle().size(), 4u) << "initialised once";
}

TEST_F(NorvakTest, WithoutStoredStateOrWithAnUnreadableOneTheControlStartsNew)
{
    // Reading a property counts as a first use just as an operation does.
    norvak->DriverEnabled();
    EXPECT_EQ(control->Lifecycle(), (std::vector<std::string>{"GetMiscStatus", "InitNew", "FindConnectionPoint", "Advise"}));

    Create();
    QFile unopened(QStringLiteral("/nonexistent/norvak1.ControlData"));
    // Data is set first on purpose: a read that fails must also drop what was there before, not
    // leave the old state in place.
    norvak->SetControlData(StoredControlState());
    norvak->ReadControlData(unopened);
    EXPECT_FALSE(norvak->HasControlData());
    FirstUse();
    // Index 0 is the status query made at creation, so index 1 shows how the control was
    // initialised.
    EXPECT_EQ(control->Lifecycle().at(1), "InitNew");

    Create();
    QByteArray stored = StoredControlState();
    // QBuffer works on the array it is given, so stored has to outlive it.
    QBuffer device(&stored);
    device.open(QIODevice::ReadOnly);
    norvak->ReadControlData(device);
    FirstUse();
    EXPECT_EQ(control->Lifecycle().at(1), "Load(93)");
}

TEST_F(NorvakTest, RejectedStateFailsTheUseAndTheNextUseTriesAgain)
{
    norvak->SetControlData(StoredControlState());
    // The step keeps failing until it is set back to S_OK further down.
    control->FailStep(TestStep::Load, E_FAIL);
    try {
        norvak->GetVersion(0, 0);
        FAIL() << "no exception";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode(), E_FAIL);
        EXPECT_EQ(e.Message(), OleErrorText(E_FAIL));
    }
    EXPECT_FALSE(control->HasSink());
    // The failed load stops the use before GetVersion is sent.
    EXPECT_TRUE(control->Invokes().empty());

    control->FailStep(TestStep::Load, S_OK);
    EXPECT_EQ(norvak->GetVersion(0, 0), 0);
    // The second Load(93) shows that the stored state was kept after the rejection; otherwise the
    // retry would have used InitNew.
    EXPECT_EQ(control->Lifecycle(),
              (std::vector<std::string>{"GetMiscStatus", "Load(93)", "Load(93)", "FindConnectionPoint", "Advise"}));
    EXPECT_TRUE(control->HasSink());
}

TEST_F(NorvakTest, FailedConnectionIsUndoneAndRetriedFromTheStoredState)
{
    norvak->SetControlData(StoredControlState());
    control->FailStep(TestStep::Advise, CONNECT_E_CANNOTCONNECT);
    EXPECT_THROW(norvak->DriverEnabled(), EOleSysError);
    // A successful load alone does not discard the state; the connection has to succeed too.
    EXPECT_TRUE(norvak->HasControlData());
    control->FailStep(TestStep::Advise, S_OK);
    EXPECT_EQ(norvak->StartLibrary(), 0);
    EXPECT_TRUE(control->HasSink());
    EXPECT_FALSE(norvak->HasControlData());
    EXPECT_EQ(control->Invokes().size(), 1u);
    // The retry starts again at Load and not at the failed Advise, so the control sees its state
    // twice.
    EXPECT_EQ(control->Lifecycle(), (std::vector<std::string>{"GetMiscStatus", "Load(93)", "FindConnectionPoint",
                                                              "Advise", "Load(93)", "FindConnectionPoint", "Advise"}));
}

TEST_F(NorvakTest, WithoutDefaultInterfaceEveryOperationFailsButPropertiesWork)
{
    control->SetHasDefaultInterface(false);
    control->Script(155, TestReply::Raw(VT_BOOL, 0xFFFF));
    // The second attempt shows that the refusal is the same each time and leaves no half-set
    // interface behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            norvak->StartLibrary();
            FAIL() << "no exception";
        } catch (const EOleError& e) {
            // The handler would also catch derived classes, so the name pins down the exact one.
            EXPECT_STREQ(e.ClassName(), "EOleError");
            EXPECT_EQ(e.Message(), QStringLiteral("Interface not supported"));
        }
    }
    EXPECT_TRUE(norvak->DriverEnabled());
    control->SetHasDefaultInterface(true);
    EXPECT_EQ(norvak->StartLibrary(), 0) << "nothing was kept, so it is asked again";
}

TEST_F(NorvakTest, ControlExceptionCarriesItsRecord)
{
    struct Row {
        TestReply reply;
        HRESULT code;
    };
    // The first record carries a full error code. The second has that field at 0 and a short code
    // of 1001 instead, which must then become the exception's code.
    const Row rows[] = {
        {TestReply::Raises(u"Porta ocupada", HR(0x80040123), u"Norvak", u"norvak.hlp", 42), HR(0x80040123)},
        {TestReply::Raises(u"Porta ocupada", 0, u"Norvak", u"norvak.hlp", 42, 1001), 1001},
    };
    for (const Row& row : rows) {
        // Number 3 is Pickup and 155 is DriverEnabled, so both the method path and the property
        // path meet the same record.
        control->Script(3, row.reply);
        control->Script(155, row.reply);
        for (const auto& call : {std::function<void()>([&] { norvak->Pickup(1, 1000); }),
                                 std::function<void()>([&] { norvak->DriverEnabled(); })}) {
            try {
                call();
                FAIL() << "no exception";
            } catch (const EOleException& e) {
                EXPECT_STREQ(e.ClassName(), "EOleException");
                EXPECT_EQ(e.Message(), QStringLiteral("Porta ocupada"));
                EXPECT_EQ(e.ErrorCode(), row.code);
                EXPECT_EQ(e.Source(), QStringLiteral("Norvak"));
                EXPECT_EQ(e.HelpFile(), QStringLiteral("norvak.hlp"));
                EXPECT_EQ(e.HelpContext(), 42);
            }
        }
    }
}

TEST_F(NorvakTest, OtherFailureCodesCarryTheSystemsText)
{
    // These failures come without an exception record, so only the code is left to explain them.
    const HRESULT codes[] = {DISP_E_MEMBERNOTFOUND, DISP_E_TYPEMISMATCH, HR(0x80049999)};
    for (HRESULT hr : codes) {
        control->Script(4, TestReply::Fails(hr));
        try {
            norvak->Hangup(1);
            FAIL() << "no exception";
        } catch (const EOleException&) {
            // EOleException is caught first, so that it cannot pass for the plainer EOleSysError
            // expected below.
            FAIL() << "not a control exception";
        } catch (const EOleSysError& e) {
            EXPECT_STREQ(e.ClassName(), "EOleSysError");
            EXPECT_EQ(e.ErrorCode(), hr);
            EXPECT_EQ(e.Message(), OleErrorText(hr));
        }
    }
    // A code the system has no text for is shown in hexadecimal instead.
    EXPECT_EQ(OleErrorText(HR(0x80049999)), QStringLiteral("OLE error 80049999"));
    control->Script(4, TestReply::Status(0));
    // One failed call must not discard the interface already obtained.
    EXPECT_EQ(norvak->Hangup(1), 0) << "the default interface stays";
}

TEST_F(NorvakTest, ControlThatCannotBeCreatedFailsTheConstruction)
{
    const HRESULT codes[] = {REGDB_E_CLASSNOTREG, HR(0x80041234)};
    for (HRESULT hr : codes) {
        // Affects only controls created from now on; the fixture's own component already exists,
        // and the next SetUp clears the setting.
        TestControlClass()->FailCreation(hr);
        try {
            Tnorvak failed;
            FAIL() << "constructed";
        } catch (const EOleSysError& e) {
            EXPECT_STREQ(e.ClassName(), "EOleSysError");
            EXPECT_EQ(e.Message(), OleErrorText(hr));
        }
    }
    EXPECT_EQ(OleErrorText(HR(0x80041234)), QStringLiteral("OLE error 80041234"));
    // This code is known to the system, so its own text must appear and not the hexadecimal
    // fallback.
    EXPECT_NE(OleErrorText(REGDB_E_CLASSNOTREG), QStringLiteral("OLE error 80040154"));
}

TEST_F(NorvakTest, FirstShowActivatesInPlaceInTheComponentsRectangle)
{
    CreateOnPanel();
    // Position and size become edges for the control: right is 272 + 32 = 304 and bottom is 40 +
    // 32 = 72.
    norvak->setGeometry(272, 40, 32, 32);
    panel->show();
    const std::vector<std::string>& calls = control->Lifecycle();
    // Showing is enough to initialise the control, without any operation. The verb -5 is OLE's
    // in-place activation, and it must follow the connection of events.
    EXPECT_EQ(calls, (std::vector<std::string>{"GetMiscStatus", "InitNew", "FindConnectionPoint", "Advise", "DoVerb(-5)"}));
    EXPECT_EQ(control->LastDoVerb().hwndParent, static_cast<HWND>(panel.get()));
    const RECT r = control->LastDoVerb().rect;
    EXPECT_EQ((std::array<LONG, 4>{r.left, r.top, r.right, r.bottom}), (std::array<LONG, 4>{272, 40, 304, 72}));
    // Hiding and showing again must not send the verb a second time.
    panel->hide();
    panel->show();
    EXPECT_EQ(calls.size(), 5u) << "activated once";
}

TEST_F(NorvakTest, InvisibleControlIsHiddenAndNotActivated)
{
    // Has to be set before creation, because the status is read at that moment.
    TestControlClass()->SetMiscStatus(OLEMISC_INVISIBLEATRUNTIME);
    CreateOnPanel();
    panel->show();
    EXPECT_TRUE(norvak->isHidden());
    // Neither initialisation nor a verb takes place: being shown does not count as a first use for
    // such a control.
    EXPECT_EQ(control->Lifecycle(), std::vector<std::string>{"GetMiscStatus"});
}

TEST_F(NorvakTest, FailedActivationIsReported)
{
    CreateOnPanel();
    control->FailStep(TestStep::DoVerb, E_FAIL);
    // The failure must not escape from show(); it is reported in a message box.
    panel->show();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("OLE control activation failed."));
}

TEST_F(NorvakTest, DestructionClosesWithoutSavingThenDisconnects)
{
    FirstUse();
    control->ClearRecords();
    norvak.reset();
    // The argument 1 means close without saving. The control is closed while the sink is still
    // connected, and only then disconnected.
    EXPECT_EQ(control->Lifecycle(), (std::vector<std::string>{"Close(1)", "Unadvise"}));
    EXPECT_FALSE(control->HasSink());
    EXPECT_EQ(control->RefCount(), 1u) << "only the test holds the control";
    // The control is shut down by the host alone; destruction does not call ShutdownLibrary.
    EXPECT_TRUE(control->Invokes().empty()) << "no operation on the way";
}

TEST_F(NorvakTest, DestructionBeforeFirstUseOnlyCloses)
{
    control->ClearRecords();
    norvak.reset();
    // No events were ever connected, so there is nothing to disconnect.
    EXPECT_EQ(control->Lifecycle(), std::vector<std::string>{"Close(1)"});
    EXPECT_EQ(control->RefCount(), 1u);
}

} // namespace
