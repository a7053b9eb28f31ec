/*
 * Fills a call's argument slots and moves values into and out of variants. Each Put writes one
 * slot and sets cArgs; only the variant overload makes a copy, which the destructor clears, while
 * strings stay borrowed.
 */
#include "Variants.h"

DispArgs::~DispArgs()
{
    for (UINT i = 0; i < count_; ++i)
        if (owned_[i])
            VariantClear(&args_[i]);
}

void DispArgs::Put(UINT position, SHORT value)
{
    VARIANTARG& v = Slot(position);
    v.vt = VT_I2;
    v.llVal = 0;
    v.iVal = value;
    params_.cArgs = count_;
}

void DispArgs::Put(UINT position, LONG value)
{
    VARIANTARG& v = Slot(position);
    v.vt = VT_I4;
    v.llVal = 0;
    v.lVal = value;
    params_.cArgs = count_;
}

void DispArgs::Put(UINT position, BSTR value)
{
    VARIANTARG& v = Slot(position);
    v.vt = VT_BSTR;
    v.llVal = 0;
    v.bstrVal = value;
    params_.cArgs = count_;
}

void DispArgs::Put(UINT position, const VARIANT& value)
{
    VARIANTARG& v = Slot(position);
    VariantInit(&v);
    VariantCopy(&v, &value);
    // Indexed by slot, as the destructor reads it: with three arguments, position 0 is slot 2.
    owned_[count_ - 1 - position] = true;
    params_.cArgs = count_;
}

void InitResult(VARIANT* result)
{
    VariantInit(result);
    result->llVal = 0;
}

SHORT LowWord(const VARIANT& v)
{
    return static_cast<SHORT>(static_cast<ULONG>(v.lVal) & 0xFFFFu);
}

Variant BoolVariant(bool value)
{
    Variant v;
    v.vt = VT_BOOL;
    v.llVal = 0;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant BorrowedBstrVariant(BSTR value)
{
    return Variant::BorrowBstr(value);
}

BStr TakeBstr(VARIANT& v)
{
    if (v.vt != VT_BSTR) {
        VARIANT text;
        VariantInit(&text);
        // A failed conversion gives an empty string and leaves v as it was.
        if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)))
            return {};
        VariantClear(&v);
        v = text;
    }
    BSTR b = v.bstrVal;
    // Emptying v leaves the returned BStr as sole owner, so clearing v later cannot free the
    // string twice.
    VariantInit(&v);
    return BStr::Adopt(b);
}
