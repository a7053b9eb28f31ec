// IUnknown, IClassFactory and a small owning pointer for interfaces.
#pragma once

#include "guid.h"

#include <utility>

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Callers in other modules reach these methods by their position in the virtual table. Their order
// is therefore part of the binary interface, and nothing may be inserted before or between them.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected and non-virtual: holders of an interface pointer cannot delete through it and have
    // to call Release, and the virtual table gets no destructor entry.
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

// Owns one reference to an interface, like the smart pointers of the
// platform's SDKs.  Attach() adopts a reference, Detach() gives it away,
// GetAddressOf()/ReleaseAndGetAddressOf() serve as out-parameters.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference of its own. A pointer that already carries a reference for the caller goes
    // through Attach instead, or that reference is never released.
    explicit ComPtr(T* p) : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o)
    {
        if (o.p_)
            o.p_->AddRef();
        Reset();
        p_ = o.p_;
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        if (this != &o) {
            Reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        Reset();
        return *this;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Does not release what is held: a store through this address while p_ is set loses the old
    // reference.
    T** GetAddressOf() { return &p_; }
    T** ReleaseAndGetAddressOf()
    {
        Reset();
        return &p_;
    }
    void Attach(T* p)
    {
        Reset();
        p_ = p;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset()
    {
        // p_ is emptied before Release runs, so code that the release sets off finds null here and
        // cannot release a second time.
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    template <class U>
    HRESULT As(REFIID iid, ComPtr<U>* out) const
    {
        // On this path out keeps its old value; below, it is released before the query, whatever
        // the outcome.
        if (!p_)
            return E_POINTER;
        // Nothing ties iid to U, so the caller must pass the id that belongs to U.
        return p_->QueryInterface(iid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }

private:
    T* p_ = nullptr;
};
