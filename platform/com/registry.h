// The class registry and object creation: CoInitializeEx, CoCreateInstance,
// CoGetClassObject, CoRegisterClassObject, and the registry writes that
// in-process servers make from DllRegisterServer.
//
// Where a class is looked up, in this order:
//  1. the file named by the environment variable PELCOM_REGISTRY, when it is
//     set (and then nothing else: tests use it to get a registry of their own);
//  2. the side-by-side file "<executable>.manifest" beside the running
//     executable (registration-free use of a build tree or an install);
//  3. the user's registry, "$XDG_DATA_HOME/pelcom/classes"
//     ("~/.local/share/pelcom/classes" when XDG_DATA_HOME is unset).
// Classes registered in the process with CoRegisterClassObject come before
// all of them.
//
// Registry file format: UTF-8 text, one class a line,
//     {CLSID} <TAB> server path <TAB> friendly name
// '#' starts a comment line; a relative server path is taken relative to the
// directory of the file.  Writes (DllRegisterServer) go to the file of step 1
// when PELCOM_REGISTRY is set, else to the user's registry; they replace the
// file atomically.
#pragma once

#include "unknown.h"

#include <string>

enum COINIT : DWORD { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
};
enum REGCLS : DWORD { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1 };

// S_OK the first time on a thread, S_FALSE when the thread already has an
// apartment of that kind, RPC_E_CHANGED_MODE when it has one of the other kind.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Each successful CoInitializeEx is matched by one CoUninitialize; the last
// one ends the thread's apartment (pending apartment calls are dropped).
void CoUninitialize();

// *ppv is cleared first.  REGDB_E_CLASSNOTREG when no registry knows the
// class, CO_E_DLLNOTFOUND when its server cannot be loaded,
// CO_E_ERRORINDLL when the server lacks DllGetClassObject,
// CO_E_NOTINITIALIZED when the calling thread has no apartment.  Only
// in-process servers exist here: CLSCTX_LOCAL_SERVER alone gives
// REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// The class object is AddRef'd until revoked; the cookie is never 0.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister);
// CO_E_OBJNOTREG for a cookie that stands for no registration.
HRESULT CoRevokeClassObject(DWORD dwRegister);

// Registry writes for DllRegisterServer / DllUnregisterServer.  The module
// path is written as given (a server passes its absolute path); a class's
// earlier line is replaced, other lines and comments are kept.
// REGDB_E_WRITEREGDB when the file cannot be written, E_INVALIDARG for an
// empty path or a tab or line break in path or name.  Unregistering a class
// that is not there succeeds.
HRESULT CoRegisterServerModule(REFCLSID rclsid, const char* modulePath, const char* friendlyName);
HRESULT CoUnregisterServerModule(REFCLSID rclsid);
// Where the class would be loaded from (REGDB_E_CLASSNOTREG if nowhere).
HRESULT CoGetServerModulePath(REFCLSID rclsid, std::string* modulePath);

// Why a class is not registered, as one line for a report: the class id,
// its name where a file gives one (a line of the class that cannot be used),
// and each registration file the lookup reads, in order, with its role
// (PELCOM_REGISTRY, manifest, user registry) and why it did not give the
// class: "missing", "no such class", "unreadable (<system error>)"; e.g.
//   class {...} is not registered: manifest /opt/p/bin/PrjPelmora.manifest:
//   missing; user registry /home/u/.local/share/pelcom/classes: no such class
// (one line).  For a class that is registered: "class {...} is registered:
// <server path>".
std::string CoDescribeClassLookup(REFCLSID rclsid);
// The same line for this thread's last lookup (CoCreateInstance,
// CoGetClassObject, CoGetServerModulePath), taken when it gave
// REGDB_E_CLASSNOTREG; empty when the thread's last lookup found its class
// or made none.  What a last-resort report of that failure writes.
std::string CoLastClassNotRegistered();
// The file that registry writes go to.
std::string CoUserRegistryPath();

// Entry points of an in-process server (exported with C linkage).
using PFNDLLGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using PFNDLLCANUNLOADNOW = HRESULT (*)();
using PFNDLLREGISTERSERVER = HRESULT (*)();
using PFNDLLUNREGISTERSERVER = HRESULT (*)();

#define PELCOM_EXPORT extern "C" __attribute__((visibility("default")))
