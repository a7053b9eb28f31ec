// linkedcontrol.h - the benchmarks' control: the simulated control from the
// bench's own linked copy of its code, registered for CoCreateInstance in
// place of the module, so that the bench can read the boards' own figures.
// *cookie is for CoRevokeClassObject.
#pragma once

#include "control/control.h"
#include "platform/com/com.h"
#include "telephony/norvakInterface.h"

#include <cstdio>

inline bool RegisterLinkedControl(DWORD* cookie)
{
    ComPtr<IClassFactory> factory;
    *cookie = 0;
    if (FAILED(norvakctl::GetNorvakClassFactory(IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf())))
        || FAILED(CoRegisterClassObject(norvak::CLSID_norvak, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        cookie))) {
        std::fprintf(stderr, "cannot register the simulated control\n");
        return false;
    }
    return true;
}
