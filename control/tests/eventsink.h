// eventsink.h - the part of an event sink of the simulated control that the
// tests and the benchmarks share: a static object (its references are not
// counted) that answers for IUnknown, IDispatch and the control's event
// interface and has no type information.  Invoke is the derived class's.
#pragma once

#include "platform/com/com.h"
#include "telephony/norvakInterface.h"

namespace simtest {

struct EventSinkBase : IDispatch {
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == norvak::DIID__DnorvakEvents) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
};

} // namespace simtest
