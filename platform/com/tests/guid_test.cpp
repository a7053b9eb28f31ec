/*
 * Checks the conversion of GUIDs to and from the braced text form, in char and in UTF-16. One
 * sample value and its text serve both directions, and the parse failures start from a filled
 * output to show that it is cleared.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// All bytes differ, so a swapped field or byte order shows. The first two of the last eight bytes
// form the fourth group of the text.
constexpr GUID kSample{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr const char* kSampleText = "{0123ABCD-4567-89EF-FEDC-BA9876543210}";

TEST(Guid, TextFormIsUpperCaseWithBraces)
{
    EXPECT_STREQ(GuidToText(kSample).text, kSampleText);
    EXPECT_STREQ(GuidToText(IID_IDispatch).text, "{00020400-0000-0000-C000-000000000046}");
}

TEST(Guid, ParsesEitherCase)
{
    GUID g{};
    ASSERT_TRUE(GuidFromText("{0123abcd-4567-89ef-fedc-ba9876543210}", &g));
    EXPECT_EQ(g, kSample);
}

TEST(Guid, StringFromGuid2NeedsRoomFor39)
{
    OLECHAR buf[39];
    // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator 39.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
    ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(buf[38], u'\0');
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(buf, &back), S_OK);
    EXPECT_EQ(back, kSample);
}

TEST(Guid, MalformedTextIsRejectedAndClearsTheOutput)
{
    const char16_t* bad[] = {
        u"0123ABCD-4567-89EF-FEDC-BA9876543210",    // no braces
        u"{0123ABCD-4567-89EF-FEDC-BA987654321}",   // one digit short
        u"{0123ABCD-4567-89EF-FEDC-BA9876543210}x", // trailing text
        u"{0123ABCD-4567-89EF-FEDC-BA98765432G0}",  // not hex
        u"{0123ABCD+4567-89EF-FEDC-BA9876543210}",  // wrong separator
        u"",
    };
    for (const char16_t* s : bad) {
        CLSID out = kSample;
        EXPECT_EQ(CLSIDFromString(s, &out), E_INVALIDARG) << std::u16string(s).size();
        EXPECT_EQ(out, CLSID_NULL);
    }
    CLSID out = kSample;
    EXPECT_EQ(CLSIDFromString(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(out, CLSID_NULL);
    EXPECT_FALSE(GuidFromText(nullptr, &out));
}

} // namespace
