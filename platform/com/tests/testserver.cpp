// The in-process server of the registry tests: one class whose factory
// refuses aggregation, and the self-registration entry points.
#include "testserver.h"

#include "platform/com/comobject.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// Atomic, as objects may be created and released on different threads. TestObject's constructor
// and destructor keep the count, and DllCanUnloadNow reads it.
std::atomic<int> gLiveObjects{0};

class TestObject final : public ComRefCounted<IPelcomTestObject> {
public:
    TestObject() { ++gLiveObjects; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOneInterface<IPelcomTestObject>(this, IID_IPelcomTestObject, riid, ppv);
    }
    DWORD ApartmentSeenByServer() override { return CoGetCurrentApartmentId(); }

private:
    ~TestObject() { --gLiveObjects; }
};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
    }
    // The fixed counts never reach 0, so no number of Release calls ends the life of gFactory.
    ULONG AddRef() override { return 2; } // static object
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // At this point *ppv is already null and no object exists, so a refused caller has nothing
        // to release.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* obj = new TestObject;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        // Gives up the creation reference. After a successful QueryInterface the caller's own
        // reference keeps the object alive; after a failed one nothing else holds it.
        obj->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

} // namespace

PELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_PelcomTestObject)
        return CLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(riid, ppv);
}

PELCOM_EXPORT HRESULT DllCanUnloadNow() { return gLiveObjects == 0 ? S_OK : S_FALSE; }

PELCOM_EXPORT HRESULT DllRegisterServer()
{
    // Only the presence of the variable counts, not its value. It is tested first, so a forced
    // failure registers nothing.
    if (std::getenv(kTestServerFailEnv))
        return E_ACCESSDENIED;
    Dl_info info{};
    char full[PATH_MAX];
    // dladdr on this function's own address yields the file of the module that contains it.
    // realpath makes that path absolute, so the registration does not depend on the working
    // directory.
    if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname ||
        !realpath(info.dli_fname, full))
        return E_FAIL;
    return CoRegisterServerModule(CLSID_PelcomTestObject, full, "Pelcom test object");
}

PELCOM_EXPORT HRESULT DllUnregisterServer() { return CoUnregisterServerModule(CLSID_PelcomTestObject); }
