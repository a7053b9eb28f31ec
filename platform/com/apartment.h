// The single-threaded apartment's call queue.
//
// An object that lives in a single-threaded apartment is called on the
// apartment's thread only.  A control that works on threads of its own hands
// work back to that thread by posting a call into the apartment's queue: the
// calls run on the apartment's thread, one at a time, in the order posted.
//
// Who runs the queue: a GUI application installs its own event loop as the
// queue with CoSetApartmentQueue (then posted calls also run inside modal
// loops).  Without one, the built-in queue holds the calls until the thread
// pumps them with CoPumpApartment.
#pragma once

#include "comtypes.h"

#include <functional>

using APARTMENTCALL = std::function<void()>;

class IApartmentQueue {
public:
    // Called from any thread; must not run the call inside Post.
    virtual void Post(APARTMENTCALL call) = 0;

protected:
    ~IApartmentQueue() = default;
};

// Identifier of the calling thread's apartment, 0 when the thread has none.
DWORD CoGetCurrentApartmentId();
// Installs the queue of the calling thread's single-threaded apartment (null
// restores the built-in queue).  CO_E_NOTINITIALIZED without an apartment,
// RPC_E_CHANGED_MODE in the multithreaded one.
HRESULT CoSetApartmentQueue(IApartmentQueue* queue);
// Thread-safe.  RPC_E_DISCONNECTED once that apartment has ended (its
// pending calls are then destroyed without running), E_INVALIDARG for id 0
// or an empty call.  Calls posted to the process's multithreaded apartment
// run on a worker thread of the runtime, in post order.
HRESULT CoPostToApartment(DWORD apartmentId, APARTMENTCALL call);
// Runs calls of the built-in queue on the calling apartment thread: waits up
// to timeoutMs (0xFFFFFFFF: without limit) for the first, then runs what is
// queued, one at a time.  S_OK also when nothing came; *pcRun (if given)
// gets the number run.  RPC_E_WRONG_THREAD off a single-threaded
// apartment's thread.
HRESULT CoPumpApartment(DWORD timeoutMs, DWORD* pcRun);
