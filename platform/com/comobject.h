// Building blocks for objects that implement COM interfaces: the
// QueryInterface of an object with a single interface, and reference
// counting of an object on the heap.
#pragma once

#include "unknown.h"

#include <atomic>

// QueryInterface of an object that serves IUnknown and one interface Iface
// (identified by iid): E_POINTER without an out-parameter, which is otherwise
// cleared first; E_NOINTERFACE for any other id; on success *ppv is self and
// self->AddRef() has been called.
template <class Iface>
HRESULT QueryOneInterface(Iface* self, REFIID iid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != iid)
        return E_NOINTERFACE;
    *ppv = self;
    self->AddRef();
    return S_OK;
}

// AddRef and Release for every interface in Interfaces of an object created
// with new: the count starts at one (the creator's reference) and the object
// deletes itself when it drops to zero.  The count is atomic, so references
// may be taken and dropped on any thread.  QueryInterface is left to the
// derived class.
template <class... Interfaces>
class ComRefCounted : public Interfaces... {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ComRefCounted() = default;
    virtual ~ComRefCounted() = default;
    ULONG ReferenceCount() const { return refs_; }

private:
    std::atomic<ULONG> refs_{1};
};
