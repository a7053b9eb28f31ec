// The scriptable test control: an in-process server that stands in for the
// Norvak control under norvak::CLSID_norvak, for tests of the component and
// of the handlers that use it.
//
// Getting it into a test (CMake):
//     pelmora_add_test(NAME my_test SOURCES ... LIBS norvaklib GUI)
//     testcontrol_for_test(my_test)   # env PELCOM_REGISTRY, include path, build order
// Then any Tnorvak that the test creates hosts a test control.
//
// Using it (C++):
//     #include "telephony/tests/testcontrol/TestControl.h"
//     Tnorvak norvak1;
//     ComPtr<ITestControl> control = TestControlOf(norvak1.OleObject());
//     control->Script(4, TestReply::Status(7));     // Hangup answers 7
//     norvak1.Hangup(2);                            // -> 7
//     control->Invokes().back().args[0].value;      // -> 2 (VT_I2)
//     control->Fire(914, {Variant::I2(2), Variant::I2(0)});  // OnPlayStop(2, 0)
//
// What it records, in order of arrival:
//  - every Invoke: dispatch number, flags, interface id, locale, whether it
//    came through _Dnorvak or the plain IDispatch, each argument (type,
//    value, text) as it stands in rgvarg (last argument first), the named
//    argument ids, and whether a result variant, an exception record and an
//    argument-error index were given;
//  - every lifecycle call as a line of text: "GetMiscStatus", "Load(<n>)"
//    (LoadedBytes() keeps the bytes), "InitNew", "FindConnectionPoint",
//    "Advise", "Unadvise", "Close(<option>)", "DoVerb(<verb>)" (DoVerbSite()
//    keeps the window and the rectangle).
//
// What it can be told, per object: how to answer each dispatch number
// (Script), to lack _Dnorvak, to fail a lifecycle step, and to fire events.
// Per class, for objects created afterwards (TestControlClass()): the misc
// status bits and a failure of the creation itself.
//
// Every call happens on the apartment's thread; nothing here is locked.
#pragma once

#include "platform/com/com.h"
#include "telephony/norvakInterface.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}
inline constexpr IID IID_ITestControl{0x6F1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D}};
// {6F1B2C3E-4E5F-4A6B-8C7D-9E0F1A2B3C4D}
inline constexpr IID IID_ITestControlClass{0x6F1B2C3E, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D}};

// One argument of a recorded Invoke.
struct RecordedArg {
    VARTYPE vt = VT_EMPTY;
    LONGLONG value = 0;       // VT_I2 / VT_BOOL: the 16-bit value, VT_I4: the 32-bit value
    const OLECHAR* bstr = nullptr; // VT_BSTR: the pointer as received (borrowed or not)
    std::u16string text;      // VT_BSTR: the string's contents
};

struct RecordedInvoke {
    DISPID dispid = 0;
    WORD flags = 0;
    IID riid{};
    LCID lcid = 0;
    bool viaDefaultInterface = false; // through _Dnorvak (else the plain IDispatch)
    std::vector<RecordedArg> args;    // as in rgvarg: last argument first
    std::vector<DISPID> namedArgs;
    bool hasResult = false;           // a result variant was given
    VARTYPE resultVtOnEntry = VT_EMPTY;
    LONGLONG resultValueOnEntry = 0;
    bool hasExcepInfo = false;
    bool hasArgErr = false;
};

// How the control answers one dispatch number.
struct TestReply {
    enum class Kind { Value, NoResult, Exception, Failure };
    Kind kind = Kind::Value;
    VARTYPE vt = VT_I2;       // Value: the result's type
    LONGLONG value = 0;       // Value: the result's value field (raw bits)
    std::u16string text;      // Value with VT_BSTR: the result's string
    HRESULT hr = S_OK;        // Failure: the code returned
    // Exception: the record that comes with DISP_E_EXCEPTION.
    WORD wCode = 0;
    SCODE scode = 0;
    std::u16string source, description, helpFile;
    DWORD helpContext = 0;
    // Runs before answering, with the arguments as received (for example to
    // write into a text buffer with CoWriteTextBuffer).
    std::function<void(const DISPPARAMS&)> action;

    static TestReply Status(SHORT status) { return Raw(VT_I2, static_cast<USHORT>(status)); }
    static TestReply Raw(VARTYPE vt, LONGLONG value)
    {
        TestReply r;
        r.vt = vt;
        r.value = value;
        return r;
    }
    static TestReply Text(std::u16string text)
    {
        TestReply r;
        r.vt = VT_BSTR;
        r.text = std::move(text);
        return r;
    }
    static TestReply NoResult()
    {
        TestReply r;
        r.kind = Kind::NoResult;
        return r;
    }
    static TestReply Fails(HRESULT hr)
    {
        TestReply r;
        r.kind = Kind::Failure;
        r.hr = hr;
        return r;
    }
    static TestReply Raises(std::u16string description, SCODE scode, std::u16string source = {},
                            std::u16string helpFile = {}, DWORD helpContext = 0, WORD wCode = 0)
    {
        TestReply r;
        r.kind = Kind::Exception;
        r.description = std::move(description);
        r.scode = scode;
        r.source = std::move(source);
        r.helpFile = std::move(helpFile);
        r.helpContext = helpContext;
        r.wCode = wCode;
        return r;
    }
};

// Lifecycle steps that can be told to fail.
enum class TestStep { Load, InitNew, FindConnectionPoint, Advise, DoVerb };

struct DoVerbSite {
    LONG verb = 0;
    HWND hwndParent = nullptr;
    RECT rect{};
};

struct ITestControl : IUnknown {
    // Answer for a dispatch number (default: VT_I2 0).
    virtual void Script(DISPID dispid, TestReply reply) = 0;
    // Whether QueryInterface gives _Dnorvak (default: yes).
    virtual void SetHasDefaultInterface(bool has) = 0;
    // A lifecycle step answers hr (S_OK: succeeds again).
    virtual void FailStep(TestStep step, HRESULT hr) = 0;
    // Whether Invokes are recorded (default: yes).
    virtual void SetRecording(bool on) = 0;

    virtual const std::vector<RecordedInvoke>& Invokes() const = 0;
    virtual const std::vector<std::string>& Lifecycle() const = 0;
    virtual const std::vector<BYTE>& LoadedBytes() const = 0;
    virtual const DoVerbSite& LastDoVerb() const = 0;
    virtual void ClearRecords() = 0;
    virtual bool HasSink() const = 0;
    // The connected sink (null when none); the control holds the reference.
    virtual IDispatch* Sink() const = 0;
    // References held on the object by everyone (the caller's included).
    virtual ULONG RefCount() const = 0;

    // Fires an event into the connected sink: args in declared order (the
    // control puts them last first into rgvarg).  Returns the sink's
    // answer, CONNECT_E_NOCONNECTION when no sink is connected.
    virtual HRESULT Fire(DISPID dispid, const VARIANT* argsInOrder, UINT count) = 0;
    // The same with owning variants (a Variant is larger than a VARIANT, so
    // the values are lined up as plain VARIANTs first; they stay owned here).
    template <class List>
    HRESULT FireList(DISPID dispid, const List& argsInOrder)
    {
        std::vector<VARIANT> plain(argsInOrder.begin(), argsInOrder.end());
        return Fire(dispid, plain.data(), static_cast<UINT>(plain.size()));
    }
    HRESULT Fire(DISPID dispid, std::initializer_list<Variant> argsInOrder) { return FireList(dispid, argsInOrder); }
    HRESULT Fire(DISPID dispid, const std::vector<Variant>& argsInOrder) { return FireList(dispid, argsInOrder); }

    // The answer to a dispatch number without Invoke: the same control code
    // that Invoke runs, called directly (for comparisons of cost).
    virtual SHORT Direct(DISPID dispid, SHORT port) = 0;

protected:
    ~ITestControl() = default;
};

struct ITestControlClass : IUnknown {
    // Misc status bits of objects created afterwards (default 0).
    virtual void SetMiscStatus(DWORD status) = 0;
    // Creation of objects answers hr (S_OK: succeeds again).
    virtual void FailCreation(HRESULT hr) = 0;

protected:
    ~ITestControlClass() = default;
};

// The test control behind a hosted control's object (null if it is none).
inline ComPtr<ITestControl> TestControlOf(IUnknown* object)
{
    ComPtr<ITestControl> control;
    if (object)
        object->QueryInterface(IID_ITestControl, reinterpret_cast<void**>(control.GetAddressOf()));
    return control;
}

// The class object, to set up objects before they are created.
inline ComPtr<ITestControlClass> TestControlClass()
{
    ComPtr<ITestControlClass> cls;
    CoGetClassObject(norvak::CLSID_norvak, CLSCTX_INPROC_SERVER, nullptr, IID_ITestControlClass,
                     reinterpret_cast<void**>(cls.GetAddressOf()));
    return cls;
}
