// server.cpp - the entry points of the in-process server libnorvak.so (the
// control object; the boards load from libnorvak-board.so at StartLibrary,
// boardentry.h).
#include "control/control.h"
#include "telephony/norvakInterface.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

std::string ModulePath()
{
    Dl_info info{};
    // Finds the library through the address of a function inside it, so the host program's own
    // path is not returned.
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) && info.dli_fname) {
        char real[4096];
        if (::realpath(info.dli_fname, real))
            return real;
        return info.dli_fname;
    }
    return "libnorvak.so";
}

} // namespace

PELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    // ppv is checked before it is written, then cleared before the class is compared, so a refused
    // class leaves the caller a null pointer.
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != norvak::CLSID_norvak)
        return CLASS_E_CLASSNOTAVAILABLE;
    return norvakctl::GetNorvakClassFactory(riid, ppv);
}

// S_OK, which lets the host unload the library, is given only while the count of live objects is
// zero.
PELCOM_EXPORT HRESULT DllCanUnloadNow() { return norvakctl::LiveNorvakObjects() == 0 ? S_OK : S_FALSE; }

PELCOM_EXPORT HRESULT DllRegisterServer()
{
    return CoRegisterServerModule(norvak::CLSID_norvak, ModulePath().c_str(), "Norvak Control (simulated boards)");
}

PELCOM_EXPORT HRESULT DllUnregisterServer() { return CoUnregisterServerModule(norvak::CLSID_norvak); }
