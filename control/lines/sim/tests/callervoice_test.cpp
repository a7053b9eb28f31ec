// A simulated caller's voice from a file: short files held whole, long and
// huge ones streamed with bounded memory, looped sample for sample, and the
// check and the call giving one verdict.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/lines/sim/callervoice.h"
#include "control/media/wavwriter.h"

namespace norvakctl {
namespace {

// Sample i of the test pattern: every sample differs from its neighbours,
// so a lost, doubled or misplaced sample shows.
std::int16_t Pattern(std::size_t i) { return static_cast<std::int16_t>((i * 7919) % 30011 - 15005); }

// A canonical 44-byte header of 8 kHz 16-bit mono PCM claiming dataBytes.
std::string WavHeader(std::uint32_t dataBytes)
{
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + le32(36 + dataBytes) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) +
           le16(2) + le16(16) + "data" + le32(dataBytes);
}

class CallerVoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/callervoice-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string WritePattern(const std::string& name, std::size_t samples)
    {
        std::vector<std::int16_t> v(samples);
        for (std::size_t i = 0; i < samples; ++i)
            v[i] = Pattern(i);
        std::string path = dir_ + "/" + name;
        std::string err;
        EXPECT_TRUE(WriteWavFile(path, v, &err)) << err;
        return path;
    }
    // Takes `seconds` of the voice frame by frame and checks it against the
    // pattern looped every `loop` samples; the held samples never exceed
    // `maxHeld`.
    void ExpectLoop(CallerVoice& v, std::size_t loop, int seconds, std::size_t maxHeld, bool wait)
    {
        std::int16_t frame[kFrameSamples];
        std::size_t at = 0, wrong = 0, held = 0;
        for (int f = 0; f < seconds * 50; ++f) {
            v.Take(frame, wait);
            for (int i = 0; i < kFrameSamples; ++i, ++at)
                if (frame[i] != Pattern(at % loop))
                    ++wrong;
            held = std::max(held, v.HeldSamples());
        }
        EXPECT_EQ(wrong, 0u) << "of " << at;
        EXPECT_LE(held, maxHeld);
    }
    std::string dir_;
};

TEST_F(CallerVoiceTest, ShortFileIsHeldWholeAndLoops)
{
    const std::size_t n = 3 * kSampleRateHz + 37; // a length that is not a whole frame
    std::string path = WritePattern("short.wav", n);
    std::string err;
    auto v = CallerVoice::Open(path, CallerVoice::Purpose::Play, &err);
    ASSERT_TRUE(v) << err;
    EXPECT_FALSE(v->Streamed());
    EXPECT_EQ(v->LengthMs(), static_cast<std::int64_t>(n) * 1000 / kSampleRateHz);
    ExpectLoop(*v, n, 7, n, false);
}

TEST_F(CallerVoiceTest, LongFileIsStreamedAndLoopsSampleForSample)
{
    const std::size_t n = (CallerVoice::kWholeFileMaxSeconds + 5) * kSampleRateHz + 123;
    std::string path = WritePattern("long.wav", n);
    std::string err;
    auto v = CallerVoice::Open(path, CallerVoice::Purpose::Play, &err);
    ASSERT_TRUE(v) << err;
    EXPECT_TRUE(v->Streamed());
    EXPECT_NEAR(static_cast<double>(v->LengthMs()), n * 1000.0 / kSampleRateHz, 1.0);
    // Past the end of the file and round again: the reopened file goes on
    // where the loop left off.
    const std::size_t ring = static_cast<std::size_t>(CallerVoice::kStreamAheadSeconds) * kSampleRateHz;
    ExpectLoop(*v, n, CallerVoice::kWholeFileMaxSeconds + 15, ring, true);
    EXPECT_EQ(v->MissedSamples(), 0u);
}

TEST_F(CallerVoiceTest, InRealTimeTheFeederKeepsAhead)
{
    std::string path = WritePattern("long.wav", (CallerVoice::kWholeFileMaxSeconds + 1) * kSampleRateHz);
    std::string err;
    auto v = CallerVoice::Open(path, CallerVoice::Purpose::Play, &err);
    ASSERT_TRUE(v) << err;
    const std::size_t ring = static_cast<std::size_t>(CallerVoice::kStreamAheadSeconds) * kSampleRateHz;
    for (int i = 0; i < 200 && v->HeldSamples() < ring; ++i)
        usleep(10000);
    EXPECT_EQ(v->HeldSamples(), ring) << "the feeder did not fill the ring";
    // Taken without waiting, in real time: nothing is missed.
    std::int16_t frame[kFrameSamples];
    std::size_t at = 0, wrong = 0;
    for (int f = 0; f < 50; ++f) {
        v->Take(frame, false);
        for (int i = 0; i < kFrameSamples; ++i, ++at)
            wrong += frame[i] != Pattern(at);
        usleep(20000);
    }
    EXPECT_EQ(v->MissedSamples(), 0u);
    EXPECT_EQ(wrong, 0u);
}

// A 1 GiB WAV (a sparse file: its data reads as zeros) and a header that
// claims far more data than the file holds: opening either costs no more
// than its first chunk, and what is held stays within the ring.
TEST_F(CallerVoiceTest, HugeFilesCostWhatTheirFirstSecondsCost)
{
    const std::uint32_t gib = 1u << 30;
    const std::string sparse = dir_ + "/huge.wav", lying = dir_ + "/lying.wav";
    {
        std::ofstream(sparse, std::ios::binary) << WavHeader(gib);
        ASSERT_EQ(truncate(sparse.c_str(), 44 + static_cast<off_t>(gib)), 0);
        std::string head = WavHeader(0xFFFFFFF0u);
        std::ofstream out(lying, std::ios::binary);
        out << head;
        for (std::size_t i = 0; i < 2 * kSampleRateHz; ++i) {
            std::int16_t s = Pattern(i);
            out.write(reinterpret_cast<const char*>(&s), 2);
        }
    }
    const std::size_t ring = static_cast<std::size_t>(CallerVoice::kStreamAheadSeconds) * kSampleRateHz;
    for (const std::string& path : {sparse, lying}) {
        SCOPED_TRACE(path);
        std::string err;
        ASSERT_TRUE(CallerVoice::Open(path, CallerVoice::Purpose::Check, &err)) << err;
        auto v = CallerVoice::Open(path, CallerVoice::Purpose::Play, &err);
        ASSERT_TRUE(v) << err;
        EXPECT_LE(v->HeldSamples(), ring);
        std::int16_t frame[kFrameSamples];
        std::size_t held = 0;
        for (int f = 0; f < 10 * 50; ++f) {
            v->Take(frame, true);
            held = std::max(held, v->HeldSamples());
        }
        EXPECT_LE(held, ring);
    }
}

// The check and the call open the file the same way: one verdict, one text.
TEST_F(CallerVoiceTest, CheckAndPlayGiveOneVerdict)
{
    const std::string text = dir_ + "/text.wav", empty = dir_ + "/empty.wav", missing = dir_ + "/missing.wav";
    const std::string absurd = dir_ + "/absurd-rate.wav";
    std::ofstream(text) << "this is not a sound file\n";
    ASSERT_TRUE(WriteWavFile(empty, {}, nullptr));
    {
        // 45 bytes: one 8-bit sample at 705,768,192 Hz, whose resampling
        // would take about a minute.
        const unsigned char bytes[] = {'R', 'I', 'F', 'F', 0x25, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       0x10, 0, 0, 0, 1, 0, 1, 0, 0, 0x2b, 0x11, 0x2a, 0, 0x2b, 0x11, 0x2a,
                                       1, 0, 8, 0, 'd', 'a', 't', 'a', 1, 0, 0, 0, 0};
        static_assert(sizeof bytes == 45);
        std::ofstream(absurd, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    for (const std::string& path : {text, empty, missing, absurd}) {
        SCOPED_TRACE(path);
        std::string checkErr, playErr;
        EXPECT_FALSE(CallerVoice::Open(path, CallerVoice::Purpose::Check, &checkErr));
        EXPECT_FALSE(CallerVoice::Open(path, CallerVoice::Purpose::Play, &playErr));
        EXPECT_EQ(checkErr, playErr);
        EXPECT_NE(checkErr.find(path), std::string::npos) << checkErr;
    }
}

} // namespace
} // namespace norvakctl
