// server.cpp - the entry points of the in-process server libnorvak.so.
#include "control/config.h"
#include "control/control.h"
#include "control/linesim/exchange_backend.h"
#include "telephony/norvakInterface.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

std::string ModulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) && info.dli_fname) {
        char real[4096];
        if (::realpath(info.dli_fname, real))
            return real;
        return info.dli_fname;
    }
    return "libnorvak.so";
}

// The line channel follows the boards: served while a library runs, so that
// norvak-line can place calls.  Started with the first class object the
// module hands out, and kept for the life of the process.
void ServeLineChannel()
{
    static linesim::LineService* service =
        linesim::StartLineService({}, [](const std::string& why) { std::fprintf(stderr, "norvak: %s\n", why.c_str()); })
            .release();
    (void)service;
}

} // namespace

PELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != norvak::CLSID_norvak)
        return CLASS_E_CLASSNOTAVAILABLE;
    ServeLineChannel();
    return norvakctl::GetNorvakClassFactory(riid, ppv);
}

PELCOM_EXPORT HRESULT DllCanUnloadNow() { return norvakctl::LiveNorvakObjects() == 0 ? S_OK : S_FALSE; }

PELCOM_EXPORT HRESULT DllRegisterServer()
{
    return CoRegisterServerModule(norvak::CLSID_norvak, ModulePath().c_str(), "Norvak Control (simulated boards)");
}

PELCOM_EXPORT HRESULT DllUnregisterServer() { return CoUnregisterServerModule(norvak::CLSID_norvak); }
