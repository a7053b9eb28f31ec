/*
 * Checks the BSTR functions and the BStr owner built on them. A BSTR points at its first
 * character, with a byte count in front and a zero character behind, so it can hold embedded zeros
 * and odd byte lengths. Tests free raw strings by hand, while a BStr owns its string until Detach.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Bstr, NullInputGivesNullAndNullIsEmpty)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_TRUE(BstrView(nullptr).empty());
    EXPECT_EQ(BstrToUtf8(nullptr), "");
    SysFreeString(nullptr);
}

TEST(Bstr, LengthPrefixAndTerminator)
{
    BSTR b = SysAllocString(u"hello");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 10u);
    UINT prefix;
    // Five characters of two bytes give 10; the terminator is not counted. memcpy reads the count
    // without aliasing trouble.
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - sizeof prefix, sizeof prefix);
    EXPECT_EQ(prefix, 10u);
    EXPECT_EQ(b[5], u'\0');
    SysFreeString(b);
}

TEST(Bstr, EmbeddedZerosCount)
{
    const OLECHAR text[] = {u'a', 0, u'b', 0};
    BSTR b = SysAllocStringLen(text, 4);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(BstrView(b), std::u16string_view(text, 4));
    // The explicit 4 keeps the embedded zeros, where a plain literal would end at the first.
    EXPECT_EQ(BstrToUtf8(b), std::string("a\0b\0", 4));
    SysFreeString(b);

    BSTR fromUtf8 = SysAllocStringUtf8(std::string_view("x\0y", 3));
    EXPECT_EQ(SysStringLen(fromUtf8), 3u);
    SysFreeString(fromUtf8);
}

TEST(Bstr, NullSourceAllocatesZeroedCharacters)
{
    BSTR b = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    // Goes up to and including index 3, the terminator.
    for (UINT i = 0; i <= 3; ++i)
        EXPECT_EQ(b[i], u'\0');
    SysFreeString(b);

    BSTR empty = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(empty, nullptr); // an empty string, not a null one
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

TEST(Bstr, OddByteLengths)
{
    BSTR b = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    EXPECT_EQ(SysStringLen(b), 1u);
    // Three bytes hold one whole character, 3 / 2 = 1. The comparison covers the three bytes given
    // and two zero bytes after them.
    EXPECT_EQ(std::memcmp(b, "abc\0\0", 5), 0);
    SysFreeString(b);
}

TEST(Bstr, Utf8RoundTrip)
{
    const std::string texts[] = {"", "plain", "Grüße, señor", "日本語", "emoji \xF0\x9F\x93\x9E call"};
    for (const std::string& t : texts) {
        BStr b = BStr::FromUtf8(t);
        EXPECT_EQ(b.Utf8(), t);
    }
    BStr phone = BStr::FromUtf8("\xF0\x9F\x93\x9E"); // outside the BMP: a surrogate pair
    EXPECT_EQ(phone.Length(), 2u);
    EXPECT_EQ(BstrView(phone.Get()), u"\U0001F4DE");
}

TEST(Bstr, MalformedUtf8BecomesReplacementCharacters)
{
    // An overlong form, an encoded surrogate, a byte UTF-8 never uses and a sequence cut short.
    // How many replacements each gives is left open.
    const std::string bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\xE6\x97"};
    for (const std::string& t : bad) {
        BStr b = BStr::FromUtf8(t);
        std::u16string_view v = BstrView(b.Get());
        ASSERT_FALSE(v.empty());
        EXPECT_NE(v.find(u'\uFFFD'), std::u16string_view::npos) << t.size();
    }
    // The other direction: an unpaired surrogate turns into U+FFFD, and the x after it survives.
    const OLECHAR lone[] = {0xD800, u'x'};
    BStr b(std::u16string_view(lone, 2));
    EXPECT_EQ(b.Utf8(), "\xEF\xBF\xBDx");
}

TEST(Bstr, ReallocFromItsOwnTail)
{
    BSTR b = SysAllocString(u"abcdef");
    // The source lies inside the string being replaced, so it must be read before the old block is
    // freed.
    ASSERT_TRUE(SysReAllocString(&b, b + 3));
    EXPECT_EQ(BstrView(b), u"def");
    ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
    EXPECT_EQ(BstrView(b), u"de");
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    SysFreeString(b);
}

TEST(Bstr, OwnerMovesAndDetaches)
{
    BStr a(u"one");
    BStr b = std::move(a);
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(b.Utf8(), "one");
    // raw has no owner from here until Adopt takes it up, so this test frees nothing by hand.
    BSTR raw = b.Detach();
    EXPECT_EQ(b.Get(), nullptr);
    BStr adopted = BStr::Adopt(raw);
    EXPECT_EQ(adopted.Length(), 3u);
}

} // namespace
