// Every conversion between the application's values and Automation variants.
//
// Arguments go to a callee without conversion and without copies: 16- and
// 32-bit integers as VT_I2 / VT_I4, texts as VT_BSTR that borrow the
// caller's string, a variant argument as a copy of the caller's variant.
// Results and event arguments are read from the value field without looking
// at the type.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "platform/com/bstr.h"

#include <cstddef>

// The argument list of one IDispatch::Invoke: positional arguments given in
// their declared order, stored last first as Automation requires.
class DispArgs {
public:
    static constexpr std::size_t kMax = 4;

    template <class... A>
    explicit DispArgs(const A&... args)
    {
        static_assert(sizeof...(A) <= kMax);
        count_ = sizeof...(A);
        UINT position = 0;
        (Put(position++, args), ...);
    }
    ~DispArgs();
    DispArgs(const DispArgs&) = delete;
    DispArgs& operator=(const DispArgs&) = delete;

    DISPPARAMS* Params() { return &params_; }
    UINT Count() const { return count_; }

private:
    // The argument at declared position, into its slot of rgvarg.
    VARIANTARG& Slot(UINT position) { return args_[count_ - 1 - position]; }
    void Put(UINT position, SHORT value);
    void Put(UINT position, LONG value);
    void Put(UINT position, BSTR value);
    void Put(UINT position, const VARIANT& value);

    VARIANTARG args_[kMax]{};
    bool owned_[kMax]{};
    UINT count_ = 0;
    DISPPARAMS params_{args_, nullptr, 0, 0};
};

// A result variant as a call starts it: VT_EMPTY with a zero value.
void InitResult(VARIANT* result);

// The low 16 bits of the value field, without conversion.
SHORT LowWord(const VARIANT& v);
inline bool LowWordFlag(const VARIANT& v) { return LowWord(v) != 0; }

// Event arguments, taken from the value field as they come.
inline SHORT ArgI2(const VARIANTARG& v) { return LowWord(v); }
inline LONG ArgI4(const VARIANTARG& v) { return v.lVal; }
// The string that the variant holds, valid only while the caller keeps it.
inline BSTR ArgBstr(const VARIANTARG& v) { return v.bstrVal; }

// The value of a property put of a 16-bit boolean: VT_BOOL -1 or 0.
Variant BoolVariant(bool value);
// A VT_BSTR borrowing the caller's string.
Variant BorrowedBstrVariant(BSTR value);
// A text result: the variant's string taken over (VT_BSTR), or the variant
// converted to text.
BStr TakeBstr(VARIANT& v);
