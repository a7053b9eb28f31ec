/*
 * Exercises the lifetime, copying and conversion of VARIANT values, and the clearing of EXCEPINFO.
 * Plain VARIANT locals serve where a test sets the type or a reference by hand; Variant objects
 * free their value on destruction. Ownership is checked through the count of a stack object and by
 * comparing string pointers. Most conversions run from one table of inputs and expected results.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts its references; never deletes itself.
class Counted final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOneInterface<IUnknown>(this, IID_IUnknown, riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Starts at 1 for the test's own reference, so a balanced test ends at 1 again.
    ULONG refs = 1;
};

TEST(Variant, ClearOfUnknownTypeFailsAndLeavesItAlone)
{
    // 99 and 0x0FFF are no supported base types, VT_VARIANT is valid only together with VT_BYREF,
    // and 0x2000 is a bit outside both the type mask and VT_BYREF.
    const VARTYPE bad[] = {99, VT_VARIANT, 0x0FFF, VT_I4 | 0x2000 /* array */};
    for (VARTYPE vt : bad) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        v.lVal = 1234;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(v.vt, vt);
        EXPECT_EQ(v.lVal, 1234);
    }
}

TEST(Variant, ClearReleasesAndCopyAddRefs)
{
    Counted obj;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_UNKNOWN;
    a.punkVal = &obj;
    // This second reference belongs to a. The copy makes it 3, clearing a leaves 2 and clearing b
    // leaves 1.
    obj.AddRef();
    VARIANT b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&b), S_OK);
    EXPECT_EQ(obj.refs, 1u);
}

TEST(Variant, ByReferenceIsNotFreed)
{
    BSTR s = SysAllocString(u"kept");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR | VT_BYREF;
    v.pbstrVal = &s;
    // The clear only empties v. The string still belongs to the test, which reads and frees it
    // below.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(BstrView(s), u"kept");
    SysFreeString(s);
}

TEST(Variant, CopyDuplicatesStrings)
{
    Variant a = Variant::AdoptBstr(SysAllocString(u"text"));
    Variant b(a);
    ASSERT_EQ(b.vt, VT_BSTR);
    // With equal pointers both destructors would free the same string.
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(BstrView(b.bstrVal), u"text");
}

TEST(Variant, CopyIndResolvesOneLevel)
{
    LONG n = 77;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &n;
    Variant out;
    ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 77);

    // The reference now points to a whole VARIANT. Resolving one level gives its VT_BSTR, and out2
    // needs a string of its own because inner frees the original.
    Variant inner = Variant::AdoptBstr(SysAllocString(u"deep"));
    VARIANT viaVariant;
    VariantInit(&viaVariant);
    viaVariant.vt = VT_VARIANT | VT_BYREF;
    viaVariant.pvarVal = &inner;
    Variant out2;
    ASSERT_EQ(VariantCopyInd(&out2, &viaVariant), S_OK);
    EXPECT_EQ(out2.vt, VT_BSTR);
    EXPECT_NE(out2.bstrVal, inner.bstrVal);
}

// One conversion and its outcome. When hr is a failure, number and text are not looked at.
struct ChangeCase {
    Variant source;
    VARTYPE target;
    USHORT flags;
    HRESULT hr;
    LONG number;      // expected value for numeric and boolean targets
    const char* text; // expected value for VT_BSTR
};

Variant Text(const char* s) { return Variant::AdoptBstr(SysAllocStringUtf8(s)); }
// Sets the fields by hand, as Variant has no construction helper for VT_UI1.
Variant Ui1(BYTE b)
{
    Variant v;
    v.vt = VT_UI1;
    v.bVal = b;
    return v;
}
Variant Null()
{
    Variant v;
    v.vt = VT_NULL;
    return v;
}

TEST(Variant, ChangeTypeTable)
{
    // Many rows sit at the edge of a range: -32768 still fits VT_I2 and -32769 does not, and
    // 2147483648 is one above the largest VT_I4. The long run of nines must be reported as an
    // overflow and not wrap to a number that fits. VT_EMPTY counts as 0 where VT_NULL is refused.
    const ChangeCase cases[] = {
        {Variant::I4(70000), VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Variant::I4(-32768), VT_I2, 0, S_OK, -32768, nullptr},
        {Variant::I4(-32769), VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Variant::I2(-1), VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Variant::I4(256), VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Ui1(200), VT_I2, 0, S_OK, 200, nullptr},
        {Text("123"), VT_I4, 0, S_OK, 123, nullptr},
        {Text(" -5 "), VT_I2, 0, S_OK, -5, nullptr},
        {Text("2147483648"), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Text("99999999999999999999"), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
        {Text("12a"), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {Text(""), VT_I2, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {Text("False"), VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
        {Text("7"), VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
        {Variant::Bool(true), VT_I2, 0, S_OK, -1, nullptr},
        {Variant::I4(0), VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
        {Variant(), VT_I4, 0, S_OK, 0, nullptr},
        {Null(), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {Variant::I4(-42), VT_BSTR, 0, S_OK, 0, "-42"},
        {Variant(), VT_BSTR, 0, S_OK, 0, ""},
        {Variant::Bool(true), VT_BSTR, 0, S_OK, 0, "-1"},
        {Variant::Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, "True"},
        {Variant::I4(1), 99, 0, DISP_E_BADVARTYPE, 0, nullptr},
    };
    int row = 0;
    for (const ChangeCase& c : cases) {
        // Adds the row index, counted from 0, to a failure message.
        SCOPED_TRACE(row++);
        Variant out = Variant::I4(555); // must survive a failure
        HRESULT hr = VariantChangeType(&out, &c.source, c.flags, c.target);
        EXPECT_EQ(hr, c.hr);
        if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_I4);
            EXPECT_EQ(out.lVal, 555);
            continue;
        }
        ASSERT_EQ(out.vt, c.target);
        switch (c.target) {
        case VT_I2: EXPECT_EQ(out.iVal, c.number); break;
        case VT_I4: EXPECT_EQ(out.lVal, c.number); break;
        case VT_BOOL: EXPECT_EQ(out.boolVal, c.number); break;
        case VT_BSTR: EXPECT_EQ(BstrToUtf8(out.bstrVal), c.text); break;
        // No successful row targets VT_UI1, so one added later fails here until it gets a case of
        // its own.
        default: FAIL();
        }
    }
}

TEST(Variant, ChangeTypeInPlaceAndThroughReference)
{
    Variant v = Text("31");
    // Source and destination are the same object, so the number has to be ready before the old
    // string is freed.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 31);

    SHORT n = 12;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_I2 | VT_BYREF;
    ref.piVal = &n;
    Variant out;
    // The reference is first resolved to a VT_I2 of 12, which is then turned into text.
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrToUtf8(out.bstrVal), "12");
}

TEST(Variant, BorrowedStringStaysWithItsOwner)
{
    BSTR mine = SysAllocString(u"owner's");
    {
        Variant borrowed = Variant::BorrowBstr(mine);
        Variant copy(borrowed); // a copy owns a string of its own
        EXPECT_NE(copy.bstrVal, mine);
        Variant assigned = Variant::I4(1);
        assigned = borrowed;
        EXPECT_NE(assigned.bstrVal, mine);
        // The borrowed mark goes with the old value, so from here on this is an ordinary owning
        // Variant.
        borrowed = Variant::I2(3); // dropping the borrowed value frees nothing
    }
    // All three Variants are destroyed by now. Had one of them freed the string, this read would
    // touch freed memory and the call below would free it twice.
    EXPECT_EQ(BstrView(mine), u"owner's");
    SysFreeString(mine);
}

TEST(ExcepInfo, ClearFreesAndZeroes)
{
    EXCEPINFO ei{};
    ei.wCode = 5;
    ei.scode = E_FAIL;
    ei.bstrSource = SysAllocString(u"source");
    ei.bstrDescription = SysAllocString(u"description");
    // Both strings are handed over here, so the test does not free them itself.
    ClearExcepInfo(&ei);
    EXPECT_EQ(ei.bstrSource, nullptr);
    EXPECT_EQ(ei.bstrDescription, nullptr);
    EXPECT_EQ(ei.scode, 0);
    EXPECT_EQ(ei.wCode, 0);
}

} // namespace
