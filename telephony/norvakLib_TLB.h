// Tnorvak: the component that stands for the Norvak telephony control on a
// form.  It hosts the control (TOleControl), calls its 23 operations by
// dispatch number through the default interface _Dnorvak, reads and writes
// its 3 properties through the control's IDispatch, and calls the handler
// slot of each of its 45 events.  Operations, properties and events are
// those of norvak::kOperations, kProperties and kEvents.
//
// Calls are synchronous.  A status other than 0 is the control's answer,
// not a failure; a failed call raises EOleException (the control's
// description), EOleSysError (the system's text for the code) or EOleError
// ("Interface not supported" when the control lacks _Dnorvak).  Text
// arguments are borrowed for the call; the caller keeps them.
#pragma once

#include "platform/vcl/OleCtrls.h"
#include "platform/com/bstr.h"
#include "telephony/norvakInterface.h"

#include <functional>

// Handler types: a method bound to its object, called with the sending
// component and the event's parameters.  A BSTR parameter is valid only
// during the call.
using TnorvakOnAfterPickup = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnBusyDetected = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnAfterDial = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnRingDetected = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnLineReady = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnLineOff = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnCalling = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnDialToneDetected = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnDigitDetected = std::function<void(TObject* ASender, SHORT Port, SHORT Digit)>;
using TnorvakOnAnswerDetected = std::function<void(TObject* ASender, SHORT Port, SHORT AnswerType)>;
using TnorvakOnDigitsReceived = std::function<void(TObject* ASender, SHORT Port, SHORT Status)>;
using TnorvakOnFaxDetected = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnAfterFlash = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnPlayStop = std::function<void(TObject* ASender, SHORT Port, SHORT StopStatus)>;
using TnorvakOnE1StateChange = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnE1GroupB = std::function<void(TObject* ASender, SHORT Port, SHORT Value)>;
using TnorvakOnPlayStart = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnMenu = std::function<void(TObject* ASender, SHORT Port, BSTR OptionSelected, SHORT Status)>;
using TnorvakOnPrompt = std::function<void(TObject* ASender, SHORT Port, BSTR Value, SHORT Status)>;
using TnorvakOnR2Received = std::function<void(TObject* ASender, SHORT Port, SHORT Signal)>;
using TnorvakOnCallerID = std::function<void(TObject* ASender, SHORT Port, BSTR Number)>;
using TnorvakOnRecordStart = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnRecordStop = std::function<void(TObject* ASender, SHORT Port, SHORT StopStatus)>;
using TnorvakOnRecording = std::function<void(TObject* ASender, SHORT Port, LONG ElapsedTime)>;
using TnorvakOnCallStateChange = std::function<void(TObject* ASender, SHORT Port, SHORT Status)>;
using TnorvakOnAfterMakeCall = std::function<void(TObject* ASender, SHORT Port, SHORT Status)>;
using TnorvakOnLoggerEvent = std::function<void(TObject* ASender, SHORT Port, SHORT LoggerStatus)>;
using TnorvakOnE1Alarm = std::function<void(TObject* ASender, SHORT Card, SHORT E1Id, SHORT AlarmCode, SHORT AlarmData)>;
using TnorvakOnErrorDetected = std::function<void(TObject* ASender, SHORT Card, SHORT ErrorCode)>;
using TnorvakOnE1FramerResponse = std::function<void(TObject* ASender, SHORT Card, SHORT Data1, SHORT Data2)>;
using TnorvakOnAudioSignalDetected = std::function<void(TObject* ASender, SHORT Port, SHORT SignalCode)>;
using TnorvakOnSilenceDetected = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnFlashDetected = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMTimeout = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnGSMMessage = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnGSMSMSSent = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMError = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnGSMSMSReceived = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMReady = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnGSMSignalQuality = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMReturnOK = std::function<void(TObject* ASender, SHORT Port, SHORT State)>;
using TnorvakOnGSMOtherCall = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMMemory = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnGSMMemoryFull = std::function<void(TObject* ASender, SHORT Port)>;
using TnorvakOnCallProgressTimeout = std::function<void(TObject* ASender, SHORT Port)>;

class Tnorvak : public TOleControl {
public:
    // Creates the control; raises EOleSysError when it cannot be created.
    explicit Tnorvak(QWidget* parent = nullptr);
    ~Tnorvak() override;

    // Operations, in the order of the operations table.
    SHORT StartLibrary();
    SHORT ShutdownLibrary();
    SHORT Pickup(SHORT Port, LONG Value);
    SHORT Hangup(SHORT Port);
    SHORT EnableCallProgress(SHORT Port, SHORT Mode);
    SHORT Operation24(SHORT Port, SHORT Value);
    SHORT PlayFile(SHORT Port, BSTR FileName, BSTR Text, LONG Value);
    SHORT StopPlayFile(SHORT Port);
    SHORT RecordFile(SHORT Port, BSTR FileName, BSTR Text);
    SHORT StopRecordFile(SHORT Port);
    SHORT IsPlaying(SHORT Port);
    SHORT IsRecording(SHORT Port);
    SHORT SetSilenceThreshold(SHORT Port, SHORT Threshold);
    SHORT GetPortsCount();
    SHORT GetCardsCount();
    SHORT CreateCallProgress(SHORT Port, BSTR ConfigFile);
    SHORT DestroyCallProgress(SHORT Port);
    SHORT EnableInputBuffer(SHORT Port, SHORT Value);
    SHORT DisableInputBuffer(SHORT Port);
    SHORT EnableSilenceDetection(SHORT Port, LONG MaxSilenceMs, SHORT Value);
    SHORT DisableSilenceDetection(SHORT Port);
    void GetErrorMessage(SHORT Code, const VARIANT& Buffer);
    SHORT GetVersion(LONG Buffer, SHORT Kind);

    // Properties.
    bool DriverEnabled();
    void SetDriverEnabled(bool value);
    BStr StockSigPath();
    void SetStockSigPath(BSTR value);
    BStr ConfigPath();
    void SetConfigPath(BSTR value);

    // Event handler slots, in the order of the events table; empty slots
    // are not called.
    TnorvakOnAfterPickup OnAfterPickup;
    TnorvakOnBusyDetected OnBusyDetected;
    TnorvakOnAfterDial OnAfterDial;
    TnorvakOnRingDetected OnRingDetected;
    TnorvakOnLineReady OnLineReady;
    TnorvakOnLineOff OnLineOff;
    TnorvakOnCalling OnCalling;
    TnorvakOnDialToneDetected OnDialToneDetected;
    TnorvakOnDigitDetected OnDigitDetected;
    TnorvakOnAnswerDetected OnAnswerDetected;
    TnorvakOnDigitsReceived OnDigitsReceived;
    TnorvakOnFaxDetected OnFaxDetected;
    TnorvakOnAfterFlash OnAfterFlash;
    TnorvakOnPlayStop OnPlayStop;
    TnorvakOnE1StateChange OnE1StateChange;
    TnorvakOnE1GroupB OnE1GroupB;
    TnorvakOnPlayStart OnPlayStart;
    TnorvakOnMenu OnMenu;
    TnorvakOnPrompt OnPrompt;
    TnorvakOnR2Received OnR2Received;
    TnorvakOnCallerID OnCallerID;
    TnorvakOnRecordStart OnRecordStart;
    TnorvakOnRecordStop OnRecordStop;
    TnorvakOnRecording OnRecording;
    TnorvakOnCallStateChange OnCallStateChange;
    TnorvakOnAfterMakeCall OnAfterMakeCall;
    TnorvakOnLoggerEvent OnLoggerEvent;
    TnorvakOnE1Alarm OnE1Alarm;
    TnorvakOnErrorDetected OnErrorDetected;
    TnorvakOnE1FramerResponse OnE1FramerResponse;
    TnorvakOnAudioSignalDetected OnAudioSignalDetected;
    TnorvakOnSilenceDetected OnSilenceDetected;
    TnorvakOnFlashDetected OnFlashDetected;
    TnorvakOnGSMTimeout OnGSMTimeout;
    TnorvakOnGSMMessage OnGSMMessage;
    TnorvakOnGSMSMSSent OnGSMSMSSent;
    TnorvakOnGSMError OnGSMError;
    TnorvakOnGSMSMSReceived OnGSMSMSReceived;
    TnorvakOnGSMReady OnGSMReady;
    TnorvakOnGSMSignalQuality OnGSMSignalQuality;
    TnorvakOnGSMReturnOK OnGSMReturnOK;
    TnorvakOnGSMOtherCall OnGSMOtherCall;
    TnorvakOnGSMMemory OnGSMMemory;
    TnorvakOnGSMMemoryFull OnGSMMemoryFull;
    TnorvakOnCallProgressTimeout OnCallProgressTimeout;

protected:
    const TControlData& ControlData() const override;

private:
    // The control's _Dnorvak, obtained at the first operation and kept.
    IDispatch* DefaultInterface();
    // One operation: the arguments in declared order, the result's low 16 bits.
    SHORT InvokeOperation(const norvak::OperationInfo& operation, DispArgs& args);
    template <norvak::Op O, class... A>
    SHORT Call(const A&... args);

    ComPtr<IDispatch> defaultInterface_;
};
