// TOleControl: creation, stored state, initialisation at first use, the
// event sink, in-place activation and destruction of a hosted control.
#include "OleCtrls.h"

#include "ComObj.h"
#include "Forms.h"

#include "platform/com/registry.h"

#include <QIODevice>
#include <QShowEvent>

// The host's event sink: the IDispatch that the control fires its events
// into.  It lives as long as its component, which counts its references.
class TOleControl::EventSink final : public IDispatch {
public:
    explicit EventSink(TOleControl* control) : control_(control) {}

    IUnknown* AsUnknown() { return this; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // The event interface is answered with the same IDispatch pointer, because events arrive
        // through Invoke whatever interface the control asked for.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == control_->data_->EventIID) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants: eventSink_ owns the object, so no number of Release calls by the
    // control deletes it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo)
            *ppTInfo = nullptr; // a failing call leaves no interface behind
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        static const DISPPARAMS noArguments{nullptr, nullptr, 0, 0};
        // DispatchEvent takes a reference, so a null params is replaced by an empty argument
        // record.
        control_->DispatchEvent(dispid, params ? *params : noArguments);
        return S_OK;
    }

private:
    TOleControl* control_;
};

namespace {

// An exception that a handler raised goes to the standard error report.
template <class Fn>
void Reported(Fn&& fn)
{
    // Handlers run inside a call from the control or from Qt, so no exception may pass this point.
    // Without an Application object it is dropped silently.
    try {
        fn();
    } catch (const std::exception& e) {
        if (Application)
            Application->HandleException(e);
    } catch (...) {
        if (Application)
            Application->HandleException(Exception(QStringLiteral("Unknown exception")));
    }
}

} // namespace

TOleControl::TOleControl(QWidget* parent) : QWidget(parent) {}

TOleControl::~TOleControl()
{
    // Members are destroyed in reverse order of declaration, eventSink_ before oleObject_. The
    // control therefore has to be disconnected and released here, while the sink still exists.
    DestroyControl();
}

void TOleControl::CreateInstance()
{
    // ControlData() is pure virtual here, so this works only once the derived constructor is
    // running, not from the constructor of TOleControl.
    data_ = &ControlData();
    ComPtr<IOleObject> oleObject;
    OleCheck(CoCreateInstance(data_->ClassID, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IOleObject,
                              reinterpret_cast<void**>(oleObject.GetAddressOf())));
    DWORD miscStatus = 0;
    // A control that can't tell its status is treated as having no flags, hence as visible; this
    // doesn't fail the creation.
    if (FAILED(oleObject->GetMiscStatus(DVASPECT_CONTENT, &miscStatus)))
        miscStatus = 0;
    ComPtr<IPersistStreamInit> persistStream;
    OleCheck(oleObject.As(IID_IPersistStreamInit, &persistStream));

    // The members are set only after every step that can fail, so a failed creation leaves
    // oleObject_ null.
    oleObject_ = std::move(oleObject);
    persistStream_ = std::move(persistStream);
    miscStatus_ = miscStatus;
    eventSink_ = std::make_unique<EventSink>(this);
    if (miscStatus_ & OLEMISC_INVISIBLEATRUNTIME)
        setVisible(false);
}

void TOleControl::SetControlData(QByteArray bytes)
{
    controlData_ = std::move(bytes);
}

void TOleControl::ReadControlData(QIODevice& device)
{
    if (!device.isReadable()) {
        controlData_.reset();
        return;
    }
    QByteArray bytes = device.readAll();
    // An empty read short of the end counts as a failed read and drops the bytes. An empty read at
    // the end is kept as zero stored bytes, so HasControlData() is true and the initialisation
    // calls Load, not InitNew.
    if (bytes.isEmpty() && !device.atEnd()) {
        controlData_.reset();
        return;
    }
    controlData_ = std::move(bytes);
}

void TOleControl::CreateControl()
{
    // controlDispatch_ doubles as the mark of a finished initialisation. It is set before the
    // events are connected, so a failure after that must clear it again, or the next use would
    // take the control as ready.
    if (controlDispatch_)
        return;
    try {
        InitializeControl();
    } catch (...) {
        UndoInitialization();
        throw;
    }
}

void TOleControl::InitializeControl()
{
    if (!oleObject_)
        OleError(E_UNEXPECTED);
    if (controlData_) {
        ComPtr<IStream> stream;
        // Attach takes over the reference that SHCreateMemStream returns, without adding another.
        stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(controlData_->constData()),
                                        static_cast<UINT>(controlData_->size())));
        if (!stream)
            OleError(E_OUTOFMEMORY);
        OleCheck(persistStream_->Load(stream.Get()));
    } else {
        OleCheck(persistStream_->InitNew());
    }
    OleCheck(oleObject_.As(IID_IDispatch, &controlDispatch_));

    ComPtr<IConnectionPointContainer> container;
    OleCheck(oleObject_.As(IID_IConnectionPointContainer, &container));
    OleCheck(container->FindConnectionPoint(data_->EventIID, eventConnection_.ReleaseAndGetAddressOf()));
    OleCheck(eventConnection_->Advise(eventSink_->AsUnknown(), &eventCookie_));
    // Kept until here, so that a start that failed at any step starts again
    // from the stored state at the next use.
    controlData_.reset();
}

void TOleControl::UndoInitialization()
{
    // No Unadvise is needed after a failed start, since Advise is the last step that can fail.
    // DestroyControl disconnects before it calls this.
    eventCookie_ = 0;
    eventConnection_.Reset();
    controlDispatch_.Reset();
}

IDispatch* TOleControl::ControlDispatch()
{
    CreateControl();
    return controlDispatch_.Get();
}

Variant TOleControl::GetProperty(DISPID dispid)
{
    Variant result;
    InitResult(&result);
    DISPPARAMS noArguments{nullptr, nullptr, 0, 0};
    DispatchInvoke(ControlDispatch(), dispid, DISPATCH_PROPERTYGET, &noArguments, &result);
    return result;
}

void TOleControl::SetProperty(DISPID dispid, const VARIANT& value)
{
    VARIANTARG argument = value; // borrowed: the caller keeps what it owns
    // A property put must pass its new value as an argument named DISPID_PROPERTYPUT, hence one
    // argument and one name.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument, &named, 1, 1};
    DispatchInvoke(ControlDispatch(), dispid, DISPATCH_PROPERTYPUT, &params, nullptr);
}

void TOleControl::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // activated_ turns true only after DoVerb succeeds, so a failed activation is reported and
    // tried again at the next show.
    if (activated_ || !oleObject_ || (miscStatus_ & OLEMISC_INVISIBLEATRUNTIME))
        return;
    Reported([this] { ActivateInPlace(); });
}

void TOleControl::ActivateInPlace()
{
    CreateControl();
    QWidget* site = parentWidget() ? parentWidget() : this;
    const QRect area = parentWidget() ? geometry() : rect();
    // The right and bottom edges of a RECT lie one past the area, while QRect::right() is the last
    // column inside it: left 10 and width 100 give 110 here, not 109.
    const RECT position{area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
    if (FAILED(oleObject_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, site, &position)))
        throw EOleError(QStringLiteral("OLE control activation failed"));
    activated_ = true;
}

void TOleControl::DispatchEvent(DISPID dispid, const DISPPARAMS& params)
{
    // Numbers in this range never reach the table below, even if the description lists them.
    if (dispid >= DISPID_MOUSEUP && dispid <= DISPID_CLICK) {
        StandardEvent(dispid);
        return;
    }
    // With event numbers {5, 9}, event 9 calls the invoker with index 1; a number not in the table
    // is ignored.
    for (ULONG index = 0; index < data_->EventCount; ++index) {
        if (data_->EventDispIDs[index] == dispid) {
            Reported([&] { data_->EventInvoker(this, static_cast<int>(index), params); });
            return;
        }
    }
}

void TOleControl::StandardEvent(DISPID dispid)
{
    // Only click and double click have slots; the key and mouse numbers of the range end here. An
    // unset slot is skipped, as calling an empty std::function would throw.
    const TNotifyEvent* slot = dispid == DISPID_CLICK ? &OnClick : dispid == DISPID_DBLCLICK ? &OnDblClick : nullptr;
    if (slot && *slot)
        Reported([&] { (*slot)(this); });
}

void TOleControl::DestroyControl()
{
    // Close runs while the sink is still connected, so events fired during closing are still
    // delivered. The null checks and resets make a second call do nothing.
    if (oleObject_)
        oleObject_->Close(OLECLOSE_NOSAVE);
    if (eventConnection_ && eventCookie_)
        eventConnection_->Unadvise(eventCookie_);
    UndoInitialization();
    persistStream_.Reset();
    oleObject_.Reset();
}
