/*
 * Checks the in-memory IStream made by SHCreateMemStream: reads, writes, seeks, size, cloning,
 * copying and reference counts. The helpers build a stream and look into it. Position seeks by
 * zero and so leaves the stream where it was, while ReadAll rewinds and leaves it after the bytes
 * read; a test that needs a stream's position asks before calling ReadAll on it.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

ComPtr<IStream> Stream(const std::string& init)
{
    ComPtr<IStream> s;
    // The new stream comes with one reference, which Attach takes over without adding another.
    s.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(init.data()), static_cast<UINT>(init.size())));
    return s;
}

LARGE_INTEGER Move(LONGLONG v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

ULONGLONG Position(IStream* s)
{
    ULARGE_INTEGER pos{};
    EXPECT_EQ(s->Seek(Move(0), STREAM_SEEK_CUR, &pos), S_OK);
    return pos.QuadPart;
}

std::string ReadAll(IStream* s)
{
    EXPECT_EQ(s->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
    // Room for 1024 bytes, more than any stream here holds. The short read answers S_FALSE, not
    // S_OK, so its result is not checked and n alone decides the length.
    std::string out(1024, '\0');
    ULONG n = 0;
    s->Read(out.data(), static_cast<ULONG>(out.size()), &n);
    out.resize(n);
    return out;
}

TEST(MemStream, StartsAtZeroOverACopy)
{
    std::string init = "abcdef";
    ComPtr<IStream> s = Stream(init);
    ASSERT_TRUE(s);
    // Changed after creation: a stream that kept the caller's pointer would now read "Xbcdef".
    init[0] = 'X';
    EXPECT_EQ(Position(s.Get()), 0u);
    EXPECT_EQ(ReadAll(s.Get()), "abcdef");

    ComPtr<IStream> empty;
    empty.Attach(SHCreateMemStream(nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(ReadAll(empty.Get()), "");
}

TEST(MemStream, ReadResults)
{
    // Six bytes read in fours: 4 with S_OK, 2 with S_FALSE, then 0 with S_OK. A caller finds the
    // end by the count, not by the result.
    ComPtr<IStream> s = Stream("abcdef");
    char buf[8] = {};
    ULONG n = 99;
    EXPECT_EQ(s->Read(buf, 4, &n), S_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(s->Read(buf, 4, &n), S_FALSE); // only two were left
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(s->Read(buf, 4, &n), S_OK); // at the end
    EXPECT_EQ(n, 0u);
    // Reset, so that the 0 below must come from the failing call.
    n = 99;
    EXPECT_EQ(s->Read(nullptr, 4, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->Seek(Move(100), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(s->Read(buf, 4, &n), S_OK); // past the end
    EXPECT_EQ(n, 0u);
}

TEST(MemStream, WritePastTheEndFillsTheGapWithZeros)
{
    ComPtr<IStream> s = Stream("ab");
    ULARGE_INTEGER pos{};
    // The end is at 2, so this lands on 4. Bytes 2 and 3 come into being only with the write that
    // follows.
    ASSERT_EQ(s->Seek(Move(2), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 4u);
    ULONG written = 0;
    EXPECT_EQ(s->Write("xy", 2, &written), S_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(ReadAll(s.Get()), std::string("ab\0\0xy", 6));
    EXPECT_EQ(s->Write(nullptr, 1, &written), STG_E_INVALIDPOINTER);
    EXPECT_EQ(written, 0u);
}

TEST(MemStream, SeekEdges)
{
    ComPtr<IStream> s = Stream("0123456789");
    ULARGE_INTEGER pos{};
    ASSERT_EQ(s->Seek(Move(4), STREAM_SEEK_SET, &pos), S_OK);
    // 4 - 5 would lie before the start.
    EXPECT_EQ(s->Seek(Move(-5), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Position(s.Get()), 4u); // unchanged by the failure
    // The three origins are 0 to 2, so 3 names none.
    EXPECT_EQ(s->Seek(Move(0), 3, &pos), STG_E_INVALIDFUNCTION);
    // 10 - 3 = 7, and stepping back 7 from there reaches exactly 0, which is still allowed.
    EXPECT_EQ(s->Seek(Move(-3), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 7u);
    EXPECT_EQ(s->Seek(Move(-7), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u);
}

TEST(MemStream, SetSizeAndStat)
{
    ComPtr<IStream> s = Stream("0123456789");
    ULARGE_INTEGER size;
    size.QuadPart = 3;
    ASSERT_EQ(s->SetSize(size), S_OK);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.cbSize.QuadPart, 3u);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(ReadAll(s.Get()), "012");
    // Growing again must give zeros, not the '3' and '4' that were cut off before.
    size.QuadPart = 5;
    ASSERT_EQ(s->SetSize(size), S_OK);
    EXPECT_EQ(ReadAll(s.Get()), std::string("012\0\0", 5));
    EXPECT_EQ(s->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
}

// IStream derives from ISequentialStream and that from IUnknown in a single line, so one pointer
// can serve for all three.
TEST(MemStream, InterfacesShareOneIdentity)
{
    ComPtr<IStream> s = Stream("x");
    ComPtr<IUnknown> unk;
    ComPtr<ISequentialStream> seq;
    ASSERT_EQ(s.As(IID_IUnknown, &unk), S_OK);
    ASSERT_EQ(s.As(IID_ISequentialStream, &seq), S_OK);
    EXPECT_EQ(static_cast<void*>(unk.Get()), static_cast<void*>(s.Get()));
    EXPECT_EQ(static_cast<void*>(seq.Get()), static_cast<void*>(s.Get()));
    // Points at itself to be non-null, so that the clearing on failure can be seen.
    void* p = &p;
    EXPECT_EQ(s->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(s->QueryInterface(IID_IStream, nullptr), E_POINTER);
}

// The clone starts at the position of its source, 1, and writes Z over the b. The source sees the
// new byte, but its own position stays at 1.
TEST(MemStream, CloneSharesBytesButNotPosition)
{
    ComPtr<IStream> s = Stream("abc");
    ASSERT_EQ(s->Seek(Move(1), STREAM_SEEK_SET, nullptr), S_OK);
    ComPtr<IStream> c;
    ASSERT_EQ(s->Clone(c.GetAddressOf()), S_OK);
    EXPECT_EQ(Position(c.Get()), 1u);
    ASSERT_EQ(c->Write("Z", 1, nullptr), S_OK);
    EXPECT_EQ(Position(s.Get()), 1u);
    EXPECT_EQ(ReadAll(s.Get()), "aZc");
}

TEST(MemStream, CopyToCountsAndAdvances)
{
    ComPtr<IStream> src = Stream("0123456789");
    ComPtr<IStream> dst = Stream("");
    ASSERT_EQ(src->Seek(Move(6), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER cb, read, written;
    // More than there is: from position 6 only 10 - 6 = 4 bytes are left, and copying fewer than
    // asked still counts as success.
    cb.QuadPart = 100;
    ASSERT_EQ(src->CopyTo(dst.Get(), cb, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 4u);
    EXPECT_EQ(written.QuadPart, 4u);
    EXPECT_EQ(Position(src.Get()), 10u);
    EXPECT_EQ(ReadAll(dst.Get()), "6789");
    EXPECT_EQ(src->CopyTo(nullptr, cb, &read, &written), STG_E_INVALIDPOINTER);
    EXPECT_EQ(read.QuadPart, 0u);
}

// Each thread pairs its calls, so the count must be back at 1 after the join. A lost update would
// show in the three values checked at the end.
TEST(MemStream, ReferenceCountIsThreadSafe)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    IStream* s = SHCreateMemStream(nullptr, 0);
    ASSERT_NE(s, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < kRounds; ++i) {
                s->AddRef();
                s->Release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(s->AddRef(), 2u);
    EXPECT_EQ(s->Release(), 1u);
    EXPECT_EQ(s->Release(), 0u);
}

} // namespace
