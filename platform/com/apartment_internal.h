// Between registry.cpp and apartment.cpp (not part of the public subset):
// the calling thread's apartment membership, counted per thread.
#pragma once

#include "comtypes.h"

namespace pelcom {

// S_OK when the thread enters a new apartment, S_FALSE when it already is in
// one of that kind (the count goes up), RPC_E_CHANGED_MODE otherwise.
HRESULT EnterApartment(bool singleThreaded);
// Matches one successful EnterApartment; the last one ends the thread's
// membership (and a single-threaded apartment with it).
void LeaveApartment();
bool CurrentThreadHasApartment();

} // namespace pelcom
