// The scriptable test control: records what the host does to it and answers
// as the test tells it (see TestControl.h).
#include "TestControl.h"

#include "platform/com/comobject.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace {

// Settings of the class, for objects created afterwards.
DWORD g_miscStatus = 0;
// While this holds a failing code, CreateInstance returns it before building anything; setting
// S_OK again lets creation resume.
HRESULT g_creationResult = S_OK;

// A null BSTR counts as an empty string by COM convention, so callers here always get a pointer
// they can read from.
const char16_t* BstrText(BSTR b) { return b ? b : u""; }

class TestControl;

// _Dnorvak: the same control behind a dispatch interface of its own, so that
// the records tell which interface a call came through.
class DefaultInterface final : public IDispatch {
public:
    // The owner is held as a plain pointer without AddRef. This object is a member of its owner,
    // so it cannot outlive it, and a counted reference would keep the control alive for ever.
    explicit DefaultInterface(TestControl* owner) : owner_(owner) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override;

private:
    TestControl* owner_;
};

class TestControl final : public ComRefCounted<IOleObject,
                                               IPersistStreamInit,
                                               IDispatch,
                                               IConnectionPointContainer,
                                               IConnectionPoint,
                                               ITestControl> {
public:
    TestControl() : defaultInterface_(this) {}

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Several bases each carry their own IUnknown. COM compares identity by the IUnknown
        // pointer, so that request must always be answered through the same base, here IOleObject.
        if (riid == IID_IUnknown || riid == IID_IOleObject)
            *ppv = static_cast<IOleObject*>(this);
        else if (riid == IID_IPersistStreamInit || riid == IID_IPersist)
            *ppv = static_cast<IPersistStreamInit*>(this);
        else if (riid == IID_IDispatch)
            *ppv = static_cast<IDispatch*>(this);
        else if (riid == norvak::DIID__Dnorvak && hasDefaultInterface_)
            *ppv = static_cast<IDispatch*>(&defaultInterface_);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else if (riid == IID_ITestControl)
            *ppv = static_cast<ITestControl*>(this);
        if (!*ppv)
            return E_NOINTERFACE;
        // One count covers the whole control, so this also pays for a pointer to
        // defaultInterface_, whose Release is forwarded here.
        AddRef();
        return S_OK;
    }

    // IOleObject
    HRESULT SetClientSite(IOleClientSite*) override
    {
        Log("SetClientSite");
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** site) override
    {
        *site = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Close(DWORD option) override
    {
        Log("Close(" + std::to_string(option) + ")");
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, MSG*, IOleClientSite*, LONG, HWND parent, LPCRECT rect) override
    {
        Log("DoVerb(" + std::to_string(verb) + ")");
        // The rectangle is copied because the caller's may be gone by the time a test looks; a
        // null one is stored as zeros. Storing comes before Step, so a DoVerb scripted to fail is
        // still on record.
        lastDoVerb_ = DoVerbSite{verb, parent, rect ? *rect : RECT{}};
        return Step(TestStep::DoVerb);
    }
    HRESULT GetMiscStatus(DWORD, DWORD* status) override
    {
        Log("GetMiscStatus");
        *status = miscStatus_;
        return S_OK;
    }

    // IPersistStreamInit
    HRESULT GetClassID(CLSID* clsid) override
    {
        *clsid = norvak::CLSID_norvak;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override
    {
        std::vector<BYTE> bytes;
        BYTE chunk[64];
        ULONG read = 0;
        // Reads until a call fails or yields no bytes, so a short read alone does not end the
        // loop. A 150-byte stream that fills each request arrives as 64, 64 and 22 bytes, and then
        // an empty read stops it.
        while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0)
            bytes.insert(bytes.end(), chunk, chunk + read);
        Log("Load(" + std::to_string(bytes.size()) + ")");
        const HRESULT hr = Step(TestStep::Load);
        // Bytes are kept only when the step is scripted to succeed. After a scripted failure
        // LoadedBytes still shows the previous successful load, while the log has the size of the
        // failed one.
        if (SUCCEEDED(hr))
            loadedBytes_ = std::move(bytes);
        return hr;
    }
    HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT InitNew() override
    {
        Log("InitNew");
        return Step(TestStep::InitNew);
    }

    // IDispatch: properties and, without _Dnorvak in between, operations.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override
    {
        return Received(false, dispid, riid, lcid, flags, params, result, excepInfo, argErr);
    }

    // Both Invoke methods end up here; viaDefault is the only thing that differs between them.
    HRESULT Received(bool viaDefault, DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
    {
        // Stands in for a null params, so that Record and Answer can read the counts without
        // checking. It is shared by all calls and must stay unmodified.
        static DISPPARAMS noArguments{nullptr, nullptr, 0, 0};
        if (!params)
            params = &noArguments;
        // Recording must come before Answer, which overwrites the result; afterwards its contents
        // on entry would be lost. Switching recording off does not change the answer.
        if (recording_)
            Record(viaDefault, dispid, riid, lcid, flags, params, result, excepInfo, argErr);
        return Answer(dispid, *params, result, excepInfo);
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override
    {
        Log("FindConnectionPoint");
        *cp = nullptr;
        // The scripted failure is tested before the interface id, so it shows even for an id that
        // would be refused anyway.
        if (const HRESULT hr = Step(TestStep::FindConnectionPoint); FAILED(hr))
            return hr;
        if (!(riid == norvak::DIID__DnorvakEvents))
            return CONNECT_E_NOCONNECTION;
        *cp = this;
        AddRef();
        return S_OK;
    }

    // IConnectionPoint: one sink at a time.
    HRESULT GetConnectionInterface(IID* iid) override
    {
        *iid = norvak::DIID__DnorvakEvents;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** cpc) override
    {
        *cpc = this;
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override
    {
        Log("Advise");
        *cookie = 0;
        // A scripted failure returns before sink_ is touched, so a sink connected earlier stays
        // connected.
        if (const HRESULT hr = Step(TestStep::Advise); FAILED(hr))
            return hr;
        ComPtr<IDispatch> events;
        // The sink has to answer for the event interface itself; one that offers only plain
        // IDispatch is turned away.
        if (!sink || FAILED(sink->QueryInterface(norvak::DIID__DnorvakEvents,
                                                  reinterpret_cast<void**>(events.GetAddressOf()))))
            return CONNECT_E_CANNOTCONNECT;
        // A second Advise replaces the first sink and outdates its cookie. The first call hands
        // out 1 and the next 2, after which Unadvise(1) returns CONNECT_E_NOCONNECTION.
        sink_ = std::move(events);
        *cookie = ++cookie_;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override
    {
        Log("Unadvise");
        // cookie_ keeps its value after a disconnect, so the test of sink_ is what makes a
        // repeated Unadvise with the same cookie fail.
        if (!sink_ || cookie != cookie_)
            return CONNECT_E_NOCONNECTION;
        sink_.Reset();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // ITestControl
    void Script(DISPID dispid, TestReply reply) override { replies_[dispid] = std::move(reply); }
    // Takes effect on later QueryInterface calls on the control; pointers already handed out keep
    // working.
    void SetHasDefaultInterface(bool has) override { hasDefaultInterface_ = has; }
    // The failure repeats on each call of that step until it is set back to S_OK. The step's
    // number is used directly as an index into failures_.
    void FailStep(TestStep step, HRESULT hr) override { failures_[static_cast<int>(step)] = hr; }
    void SetRecording(bool on) override { recording_ = on; }
    // This and the accessors below return references to the live members, so later calls on the
    // control show through them and ClearRecords empties the first two.
    const std::vector<RecordedInvoke>& Invokes() const override { return invokes_; }
    const std::vector<std::string>& Lifecycle() const override { return lifecycle_; }
    const std::vector<BYTE>& LoadedBytes() const override { return loadedBytes_; }
    const DoVerbSite& LastDoVerb() const override { return lastDoVerb_; }
    // Loaded bytes, the last DoVerb, the scripted replies and the sink are left as they are.
    void ClearRecords() override
    {
        invokes_.clear();
        lifecycle_.clear();
    }
    bool HasSink() const override { return static_cast<bool>(sink_); }
    // Borrowed pointer: no reference is added, so the caller must not release it.
    IDispatch* Sink() const override { return sink_.Get(); }
    ULONG RefCount() const override { return ReferenceCount(); }

    HRESULT Fire(DISPID dispid, const VARIANT* argsInOrder, UINT count) override
    {
        if (!sink_)
            return CONNECT_E_NOCONNECTION;
        std::vector<VARIANTARG> rgvarg(argsInOrder, argsInOrder + count);
        // IDispatch expects arguments last to first. Given A, B, C, the sink finds C in rgvarg[0]
        // and A in rgvarg[2]. Reversing a copy leaves the caller's array in order.
        std::reverse(rgvarg.begin(), rgvarg.end());
        DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, count, 0};
        ComPtr<IDispatch> sink = sink_; // the handler may disconnect it
        return sink->Invoke(dispid, IID_NULL, LOCALE_NEUTRAL, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }

    // Goes straight to Answer and so leaves no entry in Invokes, though a scripted action still
    // runs.
    SHORT Direct(DISPID dispid, SHORT port) override
    {
        VARIANTARG arg;
        arg.vt = VT_I2;
        // Clears the full eight bytes before the two-byte write below, so that code reading the
        // wider member finds no leftovers.
        arg.llVal = 0;
        arg.iVal = port;
        DISPPARAMS params{&arg, nullptr, 1, 0};
        VARIANT result;
        result.vt = VT_EMPTY;
        // Zero is what the caller gets when the reply writes no result, as with NoResult,
        // Exception or Failure; the HRESULT is not passed on.
        result.llVal = 0;
        Answer(dispid, params, &result, nullptr);
        return result.iVal;
    }

private:
    // Private, so that outside code can neither place a control on the stack nor delete it; its
    // life ends through Release.
    ~TestControl() = default;

    void Log(std::string what) { lifecycle_.push_back(std::move(what)); }
    HRESULT Step(TestStep step) const { return failures_[static_cast<int>(step)]; }

    void Record(bool viaDefault, DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
    {
        RecordedInvoke r;
        r.dispid = dispid;
        r.flags = flags;
        r.riid = riid;
        r.lcid = lcid;
        r.viaDefaultInterface = viaDefault;
        // Arguments are stored in the order of rgvarg, so the last argument of the call is
        // args[0].
        for (UINT i = 0; i < params->cArgs; ++i) {
            const VARIANTARG& v = params->rgvarg[i];
            RecordedArg a;
            a.vt = v.vt;
            switch (v.vt) {
            // VARIANT_BOOL is a 16-bit value sharing storage with iVal, so VARIANT_TRUE is
            // recorded as -1, not 1.
            case VT_I2:
            case VT_BOOL:
                a.value = v.iVal;
                break;
            case VT_I4:
                a.value = v.lVal;
                break;
            case VT_BSTR:
                // The raw pointer tells a null BSTR from an empty one, which look alike in text.
                // It must not be read later, since the caller may free the string after the call;
                // text is the lasting copy.
                a.bstr = v.bstrVal;
                a.text = BstrText(v.bstrVal);
                break;
            default:
                // Other types are stored as the raw eight bytes of the union, so a double appears
                // as its bit pattern and a by-reference argument as its address.
                a.value = v.llVal;
            }
            r.args.push_back(std::move(a));
        }
        for (UINT i = 0; i < params->cNamedArgs; ++i)
            r.namedArgs.push_back(params->rgdispidNamedArgs[i]);
        r.hasResult = result != nullptr;
        // What the caller left in the result is noted as it stands, which lets a test check how
        // the host prepared it.
        if (result) {
            r.resultVtOnEntry = result->vt;
            r.resultValueOnEntry = result->llVal;
        }
        r.hasExcepInfo = excepInfo != nullptr;
        r.hasArgErr = argErr != nullptr;
        invokes_.push_back(std::move(r));
    }

    // The control's answer to one dispatch number.
    HRESULT Answer(DISPID dispid, const DISPPARAMS& params, VARIANT* result, EXCEPINFO* excepInfo)
    {
        // A number without a script gets defaultReply_. The reference stays valid if the action
        // scripts other numbers, because unordered_map does not move its elements when it grows.
        const auto it = replies_.find(dispid);
        const TestReply& reply = it != replies_.end() ? it->second : defaultReply_;
        // The action runs before the result or exception is filled in, so whatever it does, such
        // as firing an event, happens while the caller is still waiting for its answer.
        if (reply.action)
            reply.action(params);
        switch (reply.kind) {
        case TestReply::Kind::Value:
            // A null result means that the caller wants no value; the call still succeeds.
            if (result) {
                result->vt = reply.vt;
                result->llVal = reply.value;
                // The string pointer replaces the number just written to the same union. The
                // caller owns the new string and has to free it. Passing the length keeps embedded
                // zero characters.
                if (reply.vt == VT_BSTR)
                    result->bstrVal = SysAllocStringLen(reply.text.data(), static_cast<UINT>(reply.text.size()));
            }
            return S_OK;
        case TestReply::Kind::NoResult:
            return S_OK;
        case TestReply::Kind::Exception:
            // Without an EXCEPINFO the details are dropped, but the caller still gets
            // DISP_E_EXCEPTION. The three strings allocated here belong to the caller.
            if (excepInfo) {
                *excepInfo = EXCEPINFO{};
                excepInfo->wCode = reply.wCode;
                excepInfo->scode = reply.scode;
                excepInfo->dwHelpContext = reply.helpContext;
                excepInfo->bstrSource = SysAllocString(reply.source.c_str());
                excepInfo->bstrDescription = SysAllocString(reply.description.c_str());
                excepInfo->bstrHelpFile = SysAllocString(reply.helpFile.c_str());
            }
            return DISP_E_EXCEPTION;
        case TestReply::Kind::Failure:
            return reply.hr;
        }
        // Reached only if kind holds none of the values handled above.
        return E_UNEXPECTED;
    }

    DefaultInterface defaultInterface_;
    // Copied when the control is created, so a later SetMiscStatus on the class leaves existing
    // controls alone.
    DWORD miscStatus_ = g_miscStatus;
    bool hasDefaultInterface_ = true;
    bool recording_ = true;
    // Indexed by TestStep; a new step needs another entry here, and it must be S_OK for the step
    // to succeed by default.
    HRESULT failures_[5] = {S_OK, S_OK, S_OK, S_OK, S_OK};
    std::unordered_map<DISPID, TestReply> replies_;
    TestReply defaultReply_ = TestReply::Status(0);
    std::vector<RecordedInvoke> invokes_;
    std::vector<std::string> lifecycle_;
    std::vector<BYTE> loadedBytes_;
    DoVerbSite lastDoVerb_;
    ComPtr<IDispatch> sink_;
    // The last cookie handed out; 0 until the first successful Advise.
    DWORD cookie_ = 0;

    friend class DefaultInterface;
};

HRESULT DefaultInterface::QueryInterface(REFIID riid, void** ppv)
{
    // IDispatch is answered with this object and not the control's own, so a host that came in
    // through _Dnorvak and asks for IDispatch is still recorded as using the default interface.
    if (riid == IID_IDispatch || riid == norvak::DIID__Dnorvak) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    // Everything else goes to the owner, including IUnknown, so both interfaces report the same
    // identity.
    return owner_->QueryInterface(riid, ppv);
}
// Counting on the owner means that holding only this interface keeps the whole control alive.
ULONG DefaultInterface::AddRef() { return owner_->AddRef(); }
ULONG DefaultInterface::Release() { return owner_->Release(); }
HRESULT DefaultInterface::Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
{
    return owner_->Received(true, dispid, riid, lcid, flags, params, result, excepInfo, argErr);
}

class ClassObject final : public IClassFactory, public ITestControlClass {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IClassFactory)
            *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IID_ITestControlClass)
            *ppv = static_cast<ITestControlClass*>(this);
        // No AddRef is needed on success, as the class object is not counted.
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts: the only instance is a global that no Release may destroy. The values merely
    // look plausible to a caller.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (FAILED(g_creationResult))
            return g_creationResult;
        auto* control = new TestControl;
        const HRESULT hr = static_cast<IOleObject*>(control)->QueryInterface(riid, ppv);
        // Gives up the reference held since construction. After a successful query the caller's
        // reference is the only one left; after a failed one this destroys the control.
        static_cast<IOleObject*>(control)->Release();
        return hr;
    }
    // Locks need no counting, because DllCanUnloadNow refuses in any case.
    HRESULT LockServer(BOOL) override { return S_OK; }

    void SetMiscStatus(DWORD status) override { g_miscStatus = status; }
    void FailCreation(HRESULT hr) override { g_creationResult = hr; }
};

ClassObject g_classObject;

std::string ModulePath()
{
    Dl_info info{};
    // Looks up the loaded module containing this very function, which gives the path of this
    // library wherever it was loaded from. If the lookup fails, the zeroed info leaves dli_fname
    // null and the path is empty.
    dladdr(reinterpret_cast<void*>(&ModulePath), &info);
    return info.dli_fname ? info.dli_fname : "";
}

} // namespace

PELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!(clsid == norvak::CLSID_norvak))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_classObject.QueryInterface(riid, ppv);
}

PELCOM_EXPORT HRESULT DllCanUnloadNow()
{
    // Live controls are not tracked, so the module asks to stay loaded; the class object and the
    // settings for new controls live in its globals.
    return S_FALSE;
}

PELCOM_EXPORT HRESULT DllRegisterServer()
{
    // Registers the path this module was actually loaded from, so it must be called in the copy
    // that is to be found later.
    return CoRegisterServerModule(norvak::CLSID_norvak, ModulePath().c_str(), "Pelmora test control");
}

PELCOM_EXPORT HRESULT DllUnregisterServer()
{
    return CoUnregisterServerModule(norvak::CLSID_norvak);
}
