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
// Thread-safe.  RPC_E_DISCONNECTED once that apartment has ended.
HRESULT CoPostToApartment(DWORD apartmentId, APARTMENTCALL call);
// Runs calls of the built-in queue on the calling apartment thread: waits up
// to timeoutMs for the first, then runs what is queued.  *pcRun (if given)
// gets the number run.  RPC_E_WRONG_THREAD off an apartment thread.
HRESULT CoPumpApartment(DWORD timeoutMs, DWORD* pcRun);
