#include "control/lines/sip/jitterbuffer.h"

#include "control/dsp/audioformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace norvakctl::sip {
namespace {

constexpr std::int64_t kFrameNs = 20'000'000;

struct Arrival {
    int frame;              // the packet's frame number (its content)
    std::int64_t atNs;      // when it arrives
};

// Drives a buffer frame by frame: before each Get, every packet that has
// arrived by then is put.  Each packet's samples all hold frame + 1, so the
// output says which frame it was (0: silence).
struct Run {
    std::vector<int> out;  // per Get: the frame played (+1), 0 silence, -1 concealed
    int maxDelayFrames = 0;
};

Run Drive(JitterBuffer& jb, std::vector<Arrival> arrivals, int gets, std::uint32_t firstTs = 1000,
          bool endAfterLast = false)
{
    std::sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.atNs < b.atNs; });
    Run r;
    std::size_t next = 0;
    std::vector<std::int16_t> samples(kFrameSamples), frame(kFrameSamples);
    for (int g = 0; g < gets; ++g) {
        const std::int64_t now = (g + 1) * kFrameNs; // ticks fall between the packets' send times
        while (next < arrivals.size() && arrivals[next].atNs <= now) {
            std::fill(samples.begin(), samples.end(), static_cast<std::int16_t>(arrivals[next].frame + 1));
            jb.Put(firstTs + static_cast<std::uint32_t>(arrivals[next].frame * kFrameSamples), samples,
                   arrivals[next].atNs);
            ++next;
        }
        if (endAfterLast && next == arrivals.size())
            jb.SetEnded();
        const auto kind = jb.Get(frame.data());
        r.out.push_back(kind == JitterBuffer::Frame::Concealed ? -1 : frame[0]);
        r.maxDelayFrames = std::max(r.maxDelayFrames, jb.CurrentDelayFrames());
    }
    return r;
}

std::vector<int> Played(const Run& r)
{
    std::vector<int> p;
    for (int v : r.out)
        if (v > 0)
            p.push_back(v - 1);
    return p;
}

std::vector<int> Iota(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

TEST(JitterBuffer, SteadyStreamPlaysEveryFrameWithOneFrameOfDelay)
{
    JitterBuffer jb;
    std::vector<Arrival> a;
    for (int i = 0; i < 100; ++i)
        a.push_back({i, i * kFrameNs + 5'000'000});
    auto r = Drive(jb, a, 101);
    EXPECT_EQ(Played(r), Iota(100));
    EXPECT_EQ(jb.GetStats().concealed, 0);
    EXPECT_LE(r.maxDelayFrames, 2);
    // Frame i is played at Get i+1 at the latest: no more delay than needed.
    EXPECT_EQ(r.out[100], 100);
}

TEST(JitterBuffer, ReorderingDuplicatesAndTimestampWrapAreAbsorbed)
{
    JitterBuffer jb;
    std::vector<Arrival> a;
    for (int i = 0; i < 200; i += 2) {
        a.push_back({i + 1, i * kFrameNs + 25'000'000}); // the later one first
        a.push_back({i, i * kFrameNs + 26'000'000});
        a.push_back({i, i * kFrameNs + 27'000'000});     // and a duplicate
    }
    // The timestamps cross 2^32 in the middle of the call.
    auto r = Drive(jb, a, 215, 0xFFFFFFFFu - 100 * kFrameSamples);
    EXPECT_EQ(Played(r), Iota(200));
    EXPECT_EQ(jb.GetStats().duplicates, 100);
    EXPECT_EQ(jb.GetStats().late, 0);
    EXPECT_LE(r.maxDelayFrames, 3);
}

TEST(JitterBuffer, LostPacketIsConcealedAndTheStreamGoesOn)
{
    JitterBuffer jb;
    std::vector<Arrival> a;
    for (int i = 0; i < 50; ++i)
        if (i != 20 && (i < 30 || i > 37)) // one lost, then eight in a row
            a.push_back({i, i * kFrameNs + 5'000'000});
    auto r = Drive(jb, a, 51);
    // Frame 20 is made up from frame 19, softer; 30..37: three concealed, then silence.
    auto at = std::find(r.out.begin(), r.out.end(), 20);
    ASSERT_NE(at, r.out.end());
    EXPECT_EQ(*(at + 1), -1);
    EXPECT_EQ(*(at + 2), 22);
    EXPECT_EQ(jb.GetStats().concealed, 4);
    auto p = Played(r);
    EXPECT_EQ(p.size(), 41u);
    EXPECT_EQ(p.back(), 49);
}

TEST(JitterBuffer, NetworkJitterIsAbsorbedWithoutMuchMoreDelayThanItNeeds)
{
    JitterBuffer jb;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitterMs(0, 50);
    std::vector<Arrival> a;
    for (int i = 0; i < 1000; ++i)
        a.push_back({i, i * kFrameNs + 1'000'000 + jitterMs(rng) * 1'000'000LL});
    auto r = Drive(jb, a, 1010);
    auto p = Played(r);
    const auto& st = jb.GetStats();
    // A few frames at the start are lost while the delay grows; after that none.
    EXPECT_GE(p.size(), 990u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_LE(st.late, 10);
    EXPECT_LE(st.concealed, 20);
    // Up to 50 ms late needs two to three frames besides the one played.
    EXPECT_GE(jb.CurrentDelayFrames(), 2);
    EXPECT_LE(r.maxDelayFrames, 6);
}

TEST(JitterBuffer, DelayShrinksBackAfterAJitterBurst)
{
    JitterBuffer jb;
    std::vector<Arrival> a;
    for (int i = 0; i < 600; ++i) {
        std::int64_t late = (i >= 50 && i < 60) ? (i - 50) * 10'000'000LL : 0; // a 100 ms spike
        a.push_back({i, i * kFrameNs + 3'000'000 + late});
    }
    auto r = Drive(jb, a, 601);
    EXPECT_GE(r.maxDelayFrames, 4);
    EXPECT_LE(jb.CurrentDelayFrames(), 2);
    EXPECT_GT(jb.GetStats().dropped, 0);
}

// The reader (the media thread) falls 50 ms behind for two seconds and
// then catches up, on a steady stream: the packets wait in the socket, so
// every frame is there, with more to spare, only because it is read late.
// Told how late each frame is taken, the buffer drops nothing and never
// has to make a frame up; not told, it takes the waiting for spare delay
// and drops a frame, then conceals one when the reader is on time again.
TEST(JitterBuffer, AReaderThatFallsBehindAndCatchesUpLosesNoFrame)
{
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told how late" : "not told");
        JitterBuffer jb;
        constexpr int kFrames = 400;
        std::vector<std::int16_t> samples(kFrameSamples), frame(kFrameSamples);
        std::vector<int> played;
        int next = 0;
        for (int g = 0; g < kFrames; ++g) {
            const std::int64_t lateNs = (g >= 100 && g < 200) ? 50'000'000 : 0;
            const std::int64_t now = (g + 1) * kFrameNs + lateNs;
            while (next < kFrames && next * kFrameNs + 3'000'000 <= now) {
                std::fill(samples.begin(), samples.end(), static_cast<std::int16_t>(next + 1));
                jb.Put(1000 + static_cast<std::uint32_t>(next * kFrameSamples), samples, told ? now - lateNs : now);
                ++next;
            }
            const int lateSamples = told ? static_cast<int>(lateNs * kSampleRateHz / 1'000'000'000) : 0;
            if (jb.Get(frame.data(), lateSamples) == JitterBuffer::Frame::Audio)
                played.push_back(frame[0] - 1);
        }
        const auto& st = jb.GetStats();
        if (told) {
            EXPECT_EQ(st.dropped, 0);
            EXPECT_EQ(st.concealed, 0);
            ASSERT_FALSE(played.empty());
            for (std::size_t i = 1; i < played.size(); ++i)
                ASSERT_EQ(played[i], played[i - 1] + 1) << "a gap after frame " << played[i - 1];
        } else {
            EXPECT_GT(st.dropped, 0);
        }
    }
}

TEST(JitterBuffer, EndedStreamIsDrainedToItsLastFrame)
{
    JitterBuffer::Settings s;
    s.minDelayFrames = 4; // a deep buffer: four frames are still inside when the stream ends
    JitterBuffer jb(s);
    std::vector<Arrival> a;
    for (int i = 0; i < 30; ++i)
        a.push_back({i, i * kFrameNs + 5'000'000});
    auto r = Drive(jb, a, 40, 1000, true);
    EXPECT_EQ(Played(r), Iota(30));
    EXPECT_EQ(jb.BufferedSamples(), 0);
    EXPECT_EQ(r.out.back(), 0); // then silence
}

TEST(JitterBuffer, LatePacketDoesNotMoveThePlayoutBackUnderAPacketOneRingAhead)
{
    // Frames 20-22 come three frames late; before them frame 72 came
    // early, 50 frames ahead, inside the ring.  Moving the playout point
    // back for the late frames would bring frame 72 into the window a
    // whole ring early (its slots are the slots of frames 20-21): it would
    // play about 1 s before its time.
    JitterBuffer jb;
    std::vector<Arrival> a;
    for (int i = 0; i < 100; ++i) {
        std::int64_t at = i * kFrameNs + 5'000'000;
        if (i >= 20 && i <= 22)
            at = 24 * kFrameNs + 5'000'000; // after the Get of frame 22's turn
        if (i == 72)
            at = 23 * kFrameNs + 5'000'000; // between the Gets of frames 21 and 22
        a.push_back({i, at});
    }
    auto r = Drive(jb, a, 110);
    auto p = Played(r);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << "a frame played out of its order";
    EXPECT_EQ(std::count(p.begin(), p.end(), 72), 1);
    auto at72 = std::find(p.begin(), p.end(), 72);
    ASSERT_NE(at72, p.end());
    ASSERT_NE(at72, p.begin());
    EXPECT_EQ(*(at72 - 1), 71);
    EXPECT_EQ(p.back(), 99);
}

TEST(JitterBuffer, StreamJumpReanchorsThePlayout)
{
    JitterBuffer jb;
    std::vector<std::int16_t> s(kFrameSamples, 5), out(kFrameSamples);
    for (int i = 0; i < 10; ++i) {
        jb.Put(1000 + i * kFrameSamples, s, i * kFrameNs);
        jb.Get(out.data());
    }
    // A new media source after a re-INVITE: timestamps far away.
    std::fill(s.begin(), s.end(), 9);
    for (int i = 0; i < 10; ++i) {
        jb.Put(900000000 + i * kFrameSamples, s, (10 + i) * kFrameNs);
        jb.Get(out.data());
    }
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(jb.GetStats().resyncs, 1);
}

} // namespace
} // namespace norvakctl::sip
