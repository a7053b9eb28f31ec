// VARIANT lifetime (init, clear, copy) and the conversions of
// VariantChangeType among the integer, boolean and text types.
#include "variant.h"

#include "bstr.h"
#include "unknown.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Plain-data types that VARIANT can carry and that need no freeing; they are
// valid in VariantClear / VariantCopy although nothing converts them.
constexpr VARTYPE kVtR4 = 4, kVtR8 = 5, kVtCy = 6, kVtDate = 7, kVtI1 = 16, kVtUi2 = 18, kVtUi4 = 19, kVtI8 = 20,
                  kVtUi8 = 21, kVtInt = 22, kVtUint = 23;

// Lists the types whose value lies wholly inside the union. A type added here is accepted by
// VariantClear and VariantCopy at once, but also needs a case in the switch of VariantCopyInd, or
// references to it fail with DISP_E_BADVARTYPE.
bool IsPlainData(VARTYPE base)
{
    switch (base) {
    case VT_I2: case VT_I4: case VT_ERROR: case VT_BOOL: case VT_UI1:
    case kVtR4: case kVtR8: case kVtCy: case kVtDate: case kVtI1: case kVtUi2:
    case kVtUi4: case kVtI8: case kVtUi8: case kVtInt: case kVtUint:
        return true;
    default:
        return false;
    }
}

// Whether vt is a type this runtime knows how to hold.
bool IsValidType(VARTYPE vt)
{
    VARTYPE base = vt & VT_TYPEMASK;
    if (vt & ~(VT_TYPEMASK | VT_BYREF))
        return false; // arrays, vectors and unknown flag bits
    // VT_EMPTY and VT_NULL have no value to point to and are missing here, while VT_VARIANT is
    // valid in this form only.
    if (vt & VT_BYREF)
        return IsPlainData(base) || base == VT_BSTR || base == VT_DISPATCH || base == VT_UNKNOWN ||
               base == VT_VARIANT;
    return IsPlainData(base) || base == VT_EMPTY || base == VT_NULL || base == VT_BSTR || base == VT_DISPATCH ||
           base == VT_UNKNOWN;
}

// Shallow-then-owning copy of a valid, non-by-reference src into a
// cleared dest.
HRESULT CopyValue(VARIANT* dest, const VARIANT* src)
{
    *dest = *src;
    // After the plain copy both variants hold the same pointer. dest needs its own string or
    // reference, or clearing both would free one value twice.
    if (src->vt == VT_BSTR && src->bstrVal) {
        // Copying by byte length keeps embedded zeros and an odd last byte.
        dest->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
        if (!dest->bstrVal) {
            // Drops the VT_BSTR type too, so a failed copy leaves an empty variant that owns
            // nothing.
            VariantInit(dest);
            return E_OUTOFMEMORY;
        }
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
        src->punkVal->AddRef();
    }
    return S_OK;
}

// Integer value of a source for the numeric conversions.
HRESULT ParseDecimal(BSTR text, LONGLONG* out)
{
    // Accepts blanks or tabs, one optional sign, at least one digit, and blanks or tabs up to the
    // end. " -5 " gives -5, while "12a" stops at the letter and is a mismatch. *out is written
    // only on success.
    std::u16string_view s = BstrView(text);
    std::size_t i = 0;
    auto space = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (i < s.size() && space(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    std::size_t digitsStart = i;
    // This is 2147483649. Even negated it lies below the smallest LONG, -2147483648, so a clamped
    // number overflows with either sign.
    constexpr LONGLONG kLimit = std::numeric_limits<LONG>::max() + 2LL; // beyond any target range
    LONGLONG v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        v = v * 10 + (s[i] - u'0');
        // Clamping keeps v * 10 well inside LONGLONG for any number of digits. The loop still runs
        // on, so that text after the digits is found and reported as a mismatch.
        if (v > kLimit) {
            v = kLimit;
        }
        ++i;
    }
    if (i == digitsStart)
        return DISP_E_TYPEMISMATCH;
    while (i < s.size() && space(s[i]))
        ++i;
    if (i != s.size())
        return DISP_E_TYPEMISMATCH;
    *out = negative ? -v : v;
    return S_OK;
}

// lowerWord must already be in lower case; in s only the letters A to Z are folded.
bool EqualsIgnoreCase(std::u16string_view s, std::u16string_view lowerWord)
{
    if (s.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != lowerWord[i])
            return false;
    }
    return true;
}

HRESULT SourceNumber(const VARIANT* src, LONGLONG* out)
{
    switch (src->vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I2: *out = src->iVal; return S_OK;
    case VT_I4: *out = src->lVal; return S_OK;
    case VT_UI1: *out = src->bVal; return S_OK;
    // Any nonzero boolean counts as -1, the number that "True" stands for in every conversion from
    // VT_BOOL to an integer.
    case VT_BOOL: *out = src->boolVal ? -1 : 0; return S_OK;
    case VT_BSTR: return ParseDecimal(src->bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
    }
}

bool IsConvertible(VARTYPE vt)
{
    return vt == VT_EMPTY || vt == VT_I2 || vt == VT_I4 || vt == VT_BOOL || vt == VT_UI1 || vt == VT_BSTR;
}

// Converts a valid, non-by-reference src into a fresh result.
HRESULT Convert(const VARIANT* src, USHORT flags, VARTYPE vt, VARIANT* result)
{
    // result starts as VT_EMPTY and gets its type only once a value is in place, so after a
    // failure it owns nothing.
    VariantInit(result);
    // Comes before the checks below, so that types without conversions, such as VT_NULL or an
    // interface, can still be copied to their own type.
    if (src->vt == vt)
        return CopyValue(result, src);
    // The order of these checks decides the error: VT_NULL to type 99 gives DISP_E_TYPEMISMATCH,
    // VT_I4 to type 99 gives DISP_E_BADVARTYPE.
    if (vt == VT_NULL || vt == VT_EMPTY || src->vt == VT_NULL)
        return DISP_E_TYPEMISMATCH;
    if (!IsConvertible(vt))
        return DISP_E_BADVARTYPE;
    if (!IsConvertible(src->vt))
        return DISP_E_TYPEMISMATCH;

    if (vt == VT_BSTR) {
        std::string text;
        if (src->vt == VT_BOOL && (flags & VARIANT_ALPHABOOL))
            text = src->boolVal ? "True" : "False";
        else if (src->vt != VT_EMPTY) {
            LONGLONG n = 0;
            // Cannot fail: a string source was copied above, and each type that gets here has a
            // number. VT_EMPTY skips this and becomes an empty text.
            SourceNumber(src, &n);
            text = std::to_string(n);
        }
        BSTR b = SysAllocStringUtf8(text);
        if (!b)
            return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        result->bstrVal = b;
        return S_OK;
    }
    if (vt == VT_BOOL) {
        if (src->vt == VT_BSTR) {
            std::u16string_view s = BstrView(src->bstrVal);
            // The words must match whole, without surrounding blanks. Other text has to parse as a
            // number, so "7" gives VARIANT_TRUE and "yes" a mismatch.
            if (EqualsIgnoreCase(s, u"true")) {
                result->vt = VT_BOOL;
                result->boolVal = VARIANT_TRUE;
                return S_OK;
            }
            if (EqualsIgnoreCase(s, u"false")) {
                result->vt = VT_BOOL;
                result->boolVal = VARIANT_FALSE;
                return S_OK;
            }
        }
        LONGLONG n = 0;
        HRESULT hr = SourceNumber(src, &n);
        if (FAILED(hr))
            return hr;
        result->vt = VT_BOOL;
        result->boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    LONGLONG n = 0;
    HRESULT hr = SourceNumber(src, &n);
    if (FAILED(hr))
        return hr;
    // Only the three integer targets get this far. The range is checked on the wide value before
    // narrowing: 70000 exceeds 32767 and fails for VT_I2, where a bare cast would give 4464.
    switch (vt) {
    case VT_I2:
        if (n < std::numeric_limits<SHORT>::min() || n > std::numeric_limits<SHORT>::max())
            return DISP_E_OVERFLOW;
        result->iVal = static_cast<SHORT>(n);
        break;
    case VT_I4:
        if (n < std::numeric_limits<LONG>::min() || n > std::numeric_limits<LONG>::max())
            return DISP_E_OVERFLOW;
        result->lVal = static_cast<LONG>(n);
        break;
    case VT_UI1:
        if (n < 0 || n > std::numeric_limits<BYTE>::max())
            return DISP_E_OVERFLOW;
        result->bVal = static_cast<BYTE>(n);
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    result->vt = vt;
    return S_OK;
}

} // namespace

// Overwrites without freeing, so it is meant for fresh storage or for a value whose ownership has
// moved elsewhere.
void VariantInit(VARIANTARG* pvarg)
{
    if (!pvarg)
        return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->brecVal.pvRecord = nullptr;
    pvarg->brecVal.pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    if (!IsValidType(pvarg->vt))
        return DISP_E_BADVARTYPE;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt == VT_BSTR)
            SysFreeString(pvarg->bstrVal);
        else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal)
            pvarg->punkVal->Release();
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    if (!IsValidType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // Without this the clear below would free the very value that is to be copied.
    if (pvargDest == pvargSrc)
        return S_OK;
    // Acts on the type found in the destination, which must therefore be initialised. If the copy
    // then runs out of memory, the destination stays VT_EMPTY and its old value is gone.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    if (pvargSrc->vt & VT_BYREF) {
        *pvargDest = *pvargSrc; // a reference is copied as a reference
        return S_OK;
    }
    return CopyValue(pvargDest, pvargSrc);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc)
{
    if (!pvarDest || !pvargSrc)
        return E_INVALIDARG;
    if (!IsValidType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    if (!(pvargSrc->vt & VT_BYREF))
        return VariantCopy(pvarDest, pvargSrc);
    if (!pvargSrc->byref)
        return E_INVALIDARG;

    // The resolved value is built here first, because the destination may be the source or the
    // variant it points to. Clearing it earlier could free what is still to be read.
    VARIANT value;
    VariantInit(&value);
    VARTYPE base = pvargSrc->vt & VT_TYPEMASK;
    if (base == VT_VARIANT) {
        const VARIANT* inner = pvargSrc->pvarVal;
        // A reference to another VARIANT reference is refused, so there is no chain to follow.
        if (inner->vt == (VT_VARIANT | VT_BYREF))
            return E_INVALIDARG;
        if (!IsValidType(inner->vt))
            return DISP_E_BADVARTYPE;
        VARIANT shallow = *inner;
        // Only one level is resolved: an inner reference, say to a VT_I4, is passed on as a
        // reference and owns nothing.
        if (inner->vt & VT_BYREF)
            value = shallow;
        else {
            HRESULT hr = CopyValue(&value, &shallow);
            if (FAILED(hr))
                return hr;
        }
    } else {
        // Merely borrows the string or interface behind the reference. CopyValue makes the owning
        // copy, so shallow must not be cleared.
        VARIANT shallow;
        VariantInit(&shallow);
        shallow.vt = base;
        switch (base) {
        case VT_I2: shallow.iVal = *pvargSrc->piVal; break;
        case VT_I4: case VT_ERROR: shallow.lVal = *pvargSrc->plVal; break;
        case VT_BOOL: shallow.boolVal = *pvargSrc->pboolVal; break;
        case VT_UI1: shallow.bVal = *pvargSrc->pbVal; break;
        case VT_BSTR: shallow.bstrVal = *pvargSrc->pbstrVal; break;
        case VT_UNKNOWN: shallow.punkVal = *reinterpret_cast<IUnknown* const*>(pvargSrc->byref); break;
        case VT_DISPATCH: shallow.pdispVal = *reinterpret_cast<IDispatch* const*>(pvargSrc->byref); break;
        // These types are read by size and not by meaning: eight bytes here, then four, two and
        // one, with the bits unchanged.
        case kVtR8: case kVtDate: case kVtI8: case kVtUi8: case kVtCy:
            shallow.llVal = *static_cast<const LONGLONG*>(pvargSrc->byref);
            break;
        case kVtR4: case kVtUi4: case kVtInt: case kVtUint:
            shallow.lVal = *static_cast<const LONG*>(pvargSrc->byref);
            break;
        case kVtUi2: shallow.iVal = *static_cast<const SHORT*>(pvargSrc->byref); break;
        case kVtI1: shallow.bVal = *static_cast<const BYTE*>(pvargSrc->byref); break;
        default: return DISP_E_BADVARTYPE;
        }
        HRESULT hr = CopyValue(&value, &shallow);
        if (FAILED(hr))
            return hr;
    }
    // pvarDest may be pvargSrc itself: it is cleared only now.
    if (pvarDest != pvargSrc) {
        HRESULT hr = VariantClear(pvarDest);
        if (FAILED(hr)) {
            // The owning copy has no other holder and would leak.
            VariantClear(&value);
            return hr;
        }
    }
    *pvarDest = value;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt)
{
    if (!pvargDest || !pvarSrc)
        return E_INVALIDARG;
    if (!IsValidType(pvarSrc->vt))
        return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF)
        return DISP_E_TYPEMISMATCH;

    // Resolve one level of reference into a temporary owning copy.
    VARIANT resolved;
    // Initialised even when the source is no reference, because it is cleared below in both cases.
    VariantInit(&resolved);
    const VARIANT* src = pvarSrc;
    if (pvarSrc->vt & VT_BYREF) {
        HRESULT hr = VariantCopyInd(&resolved, pvarSrc);
        if (FAILED(hr))
            return hr;
        src = &resolved;
    }
    VARIANT result;
    HRESULT hr = Convert(src, wFlags, vt, &result);
    // src may point at resolved, so this has to wait until Convert has built its own value.
    VariantClear(&resolved);
    if (FAILED(hr))
        return hr;
    // Only now is the destination (possibly the source itself) replaced.
    hr = VariantClear(pvargDest);
    // A destination of an unsupported type is refused, and the finished result, which may hold a
    // string, is freed.
    if (FAILED(hr) && pvargDest != pvarSrc) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

Variant Variant::I2(SHORT v)
{
    Variant r;
    r.vt = VT_I2;
    r.iVal = v;
    return r;
}

Variant Variant::I4(LONG v)
{
    Variant r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}

Variant Variant::Bool(bool v)
{
    Variant r;
    r.vt = VT_BOOL;
    r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}

// The returned object frees b when it is destroyed, so the caller must not free it as well.
Variant Variant::AdoptBstr(BSTR b)
{
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = b;
    return r;
}

Variant Variant::BorrowBstr(BSTR b)
{
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = b;
    // Makes ReleaseValue forget the pointer instead of freeing it. A move carries the mark along,
    // while a copy gets its own string and leaves the mark unset.
    r.borrowed_ = true;
    return r;
}
