// TOleControl: a widget that hosts an ActiveX control.
//
// Life of a hosted control:
//  - Construction.  The derived component's constructor calls
//    CreateInstance(), which asks the component for its control description
//    (the one virtual it overrides, ControlData()), creates the control
//    (in-process or local server) as an IOleObject, reads its misc status,
//    takes its IPersistStreamInit and hides the widget when the control is
//    invisible at run time.  Failure raises EOleSysError (OleErrorText).
//  - Stored state.  The form reader hands over the "ControlData" bytes
//    (SetControlData / ReadControlData); they are kept as they are.
//  - Initialisation, at the first use: the first property access, the first
//    call of ControlDispatch() by the component, or the first show of the
//    widget.  The kept bytes are loaded (IPersistStreamInit::Load over a
//    memory stream) and dropped, or InitNew without them; the control's
//    IDispatch is taken and the event sink is connected to the control's
//    event interface.  A failure undoes all of it and reaches the use that
//    caused it; the next use starts again.
//  - Events.  The sink's Invoke sends -607..-600 to the host's own standard
//    events, looks any other number up in the description's dispatch numbers
//    (first entry first) and hands the position to the description's
//    EventInvoker, which calls the component's handler slot.  An exception
//    from a handler goes to Application->HandleException; the control always
//    gets S_OK.
//  - Window.  At the first show the control is activated in place
//    (OLEIVERB_INPLACEACTIVATE) in the widget's rectangle within its parent;
//    a failure is reported as EOleError "OLE control activation failed"
//    through the standard error report.  An invisible control is not
//    activated.
//  - Destruction: Close(OLECLOSE_NOSAVE), Unadvise, then every interface is
//    released.  A derived component that holds interfaces of its own calls
//    DestroyControl() first in its destructor, so that they go last.
#pragma once

#include "Classes.h"
#include "SysUtils.h"
#include "Variants.h"

#include "platform/com/connpoint.h"
#include "platform/com/dispatch.h"
#include "platform/com/ole.h"
#include "platform/com/persist.h"

#include <QByteArray>
#include <QWidget>

#include <memory>
#include <optional>

class QIODevice;
class TOleControl;

// Calls the component's handler slot at index (the position of the event's
// number in TControlData::EventDispIDs) with the event's arguments.
using TEventInvoker = void (*)(TOleControl* control, int index, const DISPPARAMS& params);

// The description of a hosted control class: one constant record per class.
struct TControlData {
    CLSID ClassID;             // the control's class
    IID EventIID;              // the event interface the sink is connected to
    ULONG EventCount;          // entries of EventDispIDs
    const DISPID* EventDispIDs; // the event numbers, in the order of the handler slots
    DWORD Flags;               // standard properties mirrored by the host (none: 0)
    ULONG FontCount;           // font properties (none here)
    ULONG PictureCount;        // picture properties (none here)
    TEventInvoker EventInvoker;
};

class TOleControl : public QWidget {
public:
    explicit TOleControl(QWidget* parent = nullptr);
    ~TOleControl() override;

    // The stored "ControlData" bytes, kept until the initialisation.
    void SetControlData(QByteArray bytes);
    // Reads the bytes from the device's current position to its end; an
    // unreadable device drops them (the control then starts with InitNew).
    void ReadControlData(QIODevice& device);
    bool HasControlData() const { return controlData_.has_value(); }

    // The hosted control (valid from construction until destruction).
    IOleObject* OleObject() const { return oleObject_.Get(); }
    DWORD MiscStatus() const { return miscStatus_; }
    bool IsControlCreated() const { return static_cast<bool>(controlDispatch_); }

    // Properties by dispatch number through the control's IDispatch
    // (initialising it first).  Failures raise as DispatchInvokeError says.
    Variant GetProperty(DISPID dispid);
    void SetProperty(DISPID dispid, const VARIANT& value);

protected:
    // The control description of the derived component.
    virtual const TControlData& ControlData() const = 0;

    // Creates the control; called by the derived constructor.
    void CreateInstance();
    // Initialises the control if this has not happened yet.
    void CreateControl();
    // The control's IDispatch, initialising the control first.
    IDispatch* ControlDispatch();
    // Closes, disconnects and releases the control; safe to call twice.
    void DestroyControl();

    // The host's standard click, key and mouse notifications (-607..-600).
    // None is published by default; a component may publish these slots.
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;

    void showEvent(QShowEvent* event) override;

private:
    class EventSink;

    void InitializeControl();
    void UndoInitialization();
    void ActivateInPlace();
    void StandardEvent(DISPID dispid);
    void DispatchEvent(DISPID dispid, const DISPPARAMS& params);

    const TControlData* data_ = nullptr;
    ComPtr<IOleObject> oleObject_;
    ComPtr<IPersistStreamInit> persistStream_;
    ComPtr<IDispatch> controlDispatch_;
    ComPtr<IConnectionPoint> eventConnection_;
    DWORD eventCookie_ = 0;
    DWORD miscStatus_ = 0;
    std::optional<QByteArray> controlData_;
    std::unique_ptr<EventSink> eventSink_;
    bool activated_ = false;
};
