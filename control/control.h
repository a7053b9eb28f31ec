// control.h - the Norvak control object of the simulated boards.
//
// One COM object with IOleObject (invisible at run time), IPersistStreamInit
// (the stored ControlData block), IDispatch for _Dnorvak (the 23 operations
// and 3 properties of norvakInterface.h, strictly typed) and a connection
// point for _DnorvakEvents.  Events are fired into the sinks' Invoke on the
// apartment thread that created the object.
#pragma once

#include "platform/com/com.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvakctl {

class Board;

// Creates a control; *ppv gets the interface `riid`.
HRESULT CreateNorvakControl(REFIID riid, void** ppv);
// The class factory of the control (one reference in *ppv).
HRESULT GetNorvakClassFactory(REFIID riid, void** ppv);
// Objects and server locks alive (for DllCanUnloadNow).
long LiveNorvakObjects();

// Test and benchmark access to a control made by CreateNorvakControl: the
// boards behind it while its library runs (null otherwise), and the delivery
// latencies of its events in nanoseconds when recording is switched on.
std::shared_ptr<Board> ControlBoard(IUnknown* control);
void RecordEventLatencies(IUnknown* control, bool on);
std::vector<std::int64_t> TakeEventLatencies(IUnknown* control);

// While latencies are recorded, also each event's kind, its age when its
// handlers were entered and their time, and each operation's time inside
// Invoke (on the apartment thread: what a handler waits for).
struct DeliveryTiming {
    enum class What : std::uint8_t { Event, Operation } what;
    std::uint8_t index;       // norvak::Ev or norvak::Op
    std::int16_t port = 0;
    std::int64_t ageNs = 0;   // event: from the board's posting to the handlers' entry
    std::int64_t spentNs = 0; // event: its handlers; operation: the call
};
std::vector<DeliveryTiming> TakeDeliveryTimings(IUnknown* control);

} // namespace norvakctl
