/*
 * Checks what a write through a text buffer handle puts in the buffer, where it stops and which
 * handles it refuses. Each test places a buffer between guard bytes, registers it, writes through
 * a handle and inspects the raw bytes. Where a handle is revoked, the Guarded object is still
 * alive, so a stray write would show up in memory that may be read.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kGuard = '\x5A';
constexpr char kFill = '\x11';
constexpr std::size_t kGuardBytes = 16;

// A text buffer with guard bytes on both sides.
struct Guarded {
    // Arrays of char need no padding between them, so the byte that follows buffer[255] is
    // after[0].
    char before[kGuardBytes];
    char buffer[TEXTBUFFER_BYTES];
    char after[kGuardBytes];

    Guarded()
    {
        std::memset(before, kGuard, sizeof before);
        std::memset(buffer, kFill, sizeof buffer);
        std::memset(after, kGuard, sizeof after);
    }
    bool GuardsIntact() const
    {
        for (std::size_t i = 0; i < kGuardBytes; ++i)
            if (before[i] != kGuard || after[i] != kGuard)
                return false;
        return true;
    }
    bool Untouched() const
    {
        for (char c : buffer)
            if (c != kFill)
                return false;
        return true;
    }
};

TEST(TextBuffer, ShortTextIsZeroTerminatedAndTheRestUntouched)
{
    Guarded g;
    TextBufferHandle h(g.buffer);
    ASSERT_NE(h.Get(), 0);
    EXPECT_EQ(CoWriteTextBuffer(h.Get(), "v1.0"), S_OK);
    EXPECT_STREQ(g.buffer, "v1.0");
    // The four characters and the zero take indexes 0 to 4. The fill at index 5 shows that the
    // rest is not padded with zeros.
    EXPECT_EQ(g.buffer[5], kFill);
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(TextBuffer, ExactlyFullTextHasNoZero)
{
    Guarded g;
    TextBufferHandle h(g.buffer);
    std::string text(TEXTBUFFER_BYTES, 'x');
    EXPECT_EQ(CoWriteTextBuffer(h.Get(), text), S_OK);
    // The length is passed because a full buffer holds no zero to stop at.
    EXPECT_EQ(std::string(g.buffer, TEXTBUFFER_BYTES), text);
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(TextBuffer, LongerTextIsCutAt256)
{
    Guarded g;
    TextBufferHandle h(g.buffer);
    std::string text;
    // Of these 300 characters the last 44 must be dropped. The running alphabet exposes a copy
    // that starts at the wrong place.
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(CoWriteTextBuffer(h.Get(), text), S_OK);
    EXPECT_EQ(std::string(g.buffer, TEXTBUFFER_BYTES), text.substr(0, TEXTBUFFER_BYTES));
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(TextBuffer, BadHandlesWriteNothing)
{
    Guarded g;
    LONG revoked = CoRegisterTextBuffer(g.buffer);
    CoRevokeTextBuffer(revoked);
    // Handles count up from 1, so 0 and -1 are never issued and revoked + 1000000 lies far ahead
    // of the counter.
    const LONG bad[] = {0, revoked, revoked + 1000000, -1};
    for (LONG h : bad) {
        EXPECT_EQ(CoWriteTextBuffer(h, "text"), E_HANDLE) << h;
        EXPECT_TRUE(g.Untouched());
        EXPECT_TRUE(g.GuardsIntact());
    }
}

TEST(TextBuffer, HandlesAreNeverReused)
{
    Guarded a, b;
    LONG first = CoRegisterTextBuffer(a.buffer);
    CoRevokeTextBuffer(first);
    LONG second = CoRegisterTextBuffer(b.buffer);
    EXPECT_NE(first, second);
    EXPECT_EQ(CoWriteTextBuffer(first, "old"), E_HANDLE);
    EXPECT_TRUE(a.Untouched());
    // A raw handle has no owner to revoke it, and the table would go on pointing at b after the
    // test returns.
    CoRevokeTextBuffer(second);
}

TEST(TextBuffer, HandleObjectRevokesOnDestruction)
{
    Guarded g;
    LONG h;
    {
        TextBufferHandle owner(g.buffer);
        h = owner.Get();
    }
    EXPECT_EQ(CoWriteTextBuffer(h, "late"), E_HANDLE);
    EXPECT_TRUE(g.Untouched());
}

} // namespace
