// VARIANT, the self-describing value of Automation, and the functions that
// create, copy, convert and clear it.
#pragma once

#include "comtypes.h"

struct IUnknown;
struct IDispatch;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct VARIANT;
using VARIANTARG = VARIANT;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        double dblVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal;
    };
};

// Accessors in the manner of the platform's macros.
inline VARTYPE& V_VT(VARIANT* v) { return v->vt; }
inline SHORT& V_I2(VARIANT* v) { return v->iVal; }
inline LONG& V_I4(VARIANT* v) { return v->lVal; }
inline VARIANT_BOOL& V_BOOL(VARIANT* v) { return v->boolVal; }
inline BSTR& V_BSTR(VARIANT* v) { return v->bstrVal; }
inline bool V_ISBYREF(const VARIANT* v) { return (v->vt & VT_BYREF) != 0; }

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (a BSTR, an interface reference) and sets it to
// VT_EMPTY; a by-reference variant frees nothing.  DISP_E_BADVARTYPE for a
// type outside the supported set, which is then left untouched.
HRESULT VariantClear(VARIANTARG* pvarg);
// Deep copy: a BSTR is duplicated, an interface AddRef'd.  pvargDest is
// cleared first.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Copies and resolves one level of VT_BYREF.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Conversions among VT_EMPTY, VT_I2, VT_I4, VT_BOOL, VT_UI1 and VT_BSTR
// (decimal text).  DISP_E_OVERFLOW when a number does not fit,
// DISP_E_TYPEMISMATCH when a text is not a number.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

// Owning wrapper: clears on destruction.  Construction helpers give the
// typed variants that the binding sends.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    // A copy always owns its value, also when o borrows.
    Variant(const Variant& o) : Variant() { VariantCopy(this, &o); }
    Variant(Variant&& o) noexcept : VARIANT(o), borrowed_(o.borrowed_)
    {
        VariantInit(&o);
        o.borrowed_ = false;
    }
    Variant& operator=(const Variant& o)
    {
        if (this != &o) {
            ReleaseValue();
            VariantCopy(this, &o);
        }
        return *this;
    }
    Variant& operator=(Variant&& o) noexcept
    {
        if (this != &o) {
            ReleaseValue();
            static_cast<VARIANT&>(*this) = o;
            borrowed_ = o.borrowed_;
            VariantInit(&o);
            o.borrowed_ = false;
        }
        return *this;
    }
    ~Variant() { ReleaseValue(); }

    static Variant I2(SHORT v);
    static Variant I4(LONG v);
    static Variant Bool(bool v);
    // Adopts the BSTR.
    static Variant AdoptBstr(BSTR b);
    // A VT_BSTR that borrows the caller's string: it is not freed, so the
    // caller keeps ownership (as Automation callers do with their arguments).
    static Variant BorrowBstr(BSTR b);

private:
    // Clears the value; a borrowed string is left to its owner.
    void ReleaseValue()
    {
        if (borrowed_)
            VariantInit(this);
        else
            VariantClear(this);
        borrowed_ = false;
    }

    bool borrowed_ = false;
};
