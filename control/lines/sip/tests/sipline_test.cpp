// The SIP line as the board sees it (line.h), with the agent behind it and a
// caller of raw datagrams, in the test's own network namespace: the ring
// cadence, the answer, audio in, the far end gone, then the busy tone for
// busy_tone_ms after busy_delay_ms, then silence.
#include "control/lines/sip/sipline.h"
#include "control/lines/sip/g711.h"
#include "control/lines/sip/rtp.h"
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/rawua.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace norvakctl {
namespace {

using sip::test::RawCaller;
using namespace std::chrono_literals;

struct Host final : LineHost {
    std::atomic<int> wakes{0};
    void Wake() override { ++wakes; }
};

// Steps the line frame by frame until `done` holds (real time passes so that
// the SIP thread can act); false after 3 s.
template <typename F>
bool StepUntil(Line& line, std::int64_t* frame, F done, LineSignals* last = nullptr)
{
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        const LineSignals s = line.Step(++*frame);
        if (last)
            *last = s;
        if (done(s))
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(SipLine, RingsAnswersCarriesAudioAndBringsBusyToneWhenTheCallerHangsUp)
{
    if (!sip::test::PrivateNetworkError().empty())
        GTEST_SKIP() << "no private network namespace: " << sip::test::PrivateNetworkError();
    BoardConfig cfg;
    cfg.busyDelayMs = 100;
    cfg.busyToneMs = 400;
    cfg.sip = {{"listen", "127.0.0.1:5060"}, {"allow", "127.0.0.1"}, {"rtp_ports", "30000-30999"}};
    auto kind = MakeSipLineKind(cfg, "/nonexistent"); // the built-in tones
    Host host;
    std::string err;
    auto line = kind->CreateLine(1, host, &err);
    ASSERT_TRUE(line) << err;
    ASSERT_TRUE(kind->Start(&err)) << err;
    EXPECT_TRUE(line->Usable(&err));
    // The line's state change (usable) is taken at the next frame; then it rests.
    line->Step(1);
    EXPECT_FALSE(line->NeedsFrames());

    RawCaller caller("127.0.0.1", 5070, 40000);
    caller.Send(caller.Invite());
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 180"));
    std::int64_t frame = 1000;
    LineSignals sig;
    ASSERT_TRUE(StepUntil(*line, &frame, [](const LineSignals& s) { return s.ringBurst; })) << "no ring";
    EXPECT_GT(host.wakes.load(), 0);
    EXPECT_TRUE(line->State().ringing);
    EXPECT_TRUE(line->NeedsFrames());
    // The analogue cadence: the next burst 250 frames (5 s) later.
    const std::int64_t firstRing = frame;
    int bursts = 0;
    for (int i = 0; i < 500; ++i)
        bursts += line->Step(++frame).ringBurst;
    EXPECT_EQ(bursts, 2);
    EXPECT_EQ((frame - firstRing) % 250, 0);

    // Answer.
    line->OffHook(frame);
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    caller.Send(caller.Ack());
    EXPECT_FALSE(line->State().ringing);
    EXPECT_TRUE(line->State().callPresent);
    const std::string sdp = RawCaller::Body(m);
    const int linePort = std::atoi(sdp.c_str() + sdp.find("m=audio ") + 8);
    // Audio in: a 1 kHz tone from the caller.
    std::vector<std::int16_t> out(kFrameSamples, 0), in(kFrameSamples);
    double best = -100;
    for (int i = 0; i < 100 && best < -20; ++i) {
        std::uint8_t pkt[12 + 160];
        sip::WriteRtpHeader(pkt, i == 0, 0, static_cast<std::uint16_t>(i), 160u * i, 77);
        for (int k = 0; k < 160; ++k)
            pkt[12 + k] = sip::LinearToUlaw(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * (i * 160 + k) / 8000.0)));
        caller.rtp.SendTo(pkt, sizeof pkt, "127.0.0.1", linePort);
        std::this_thread::sleep_for(2ms);
        line->Step(++frame);
        std::fill(in.begin(), in.end(), 0);
        line->Audio(frame, out, in);
        best = std::max(best, LevelDbfs(in));
    }
    EXPECT_GT(best, -20.0) << "the caller's tone did not come in";

    // The caller hangs up.
    caller.Send(caller.Bye());
    ASSERT_TRUE(StepUntil(*line, &frame, [](const LineSignals& s) { return s.farEndGone; }));
    const std::int64_t gone = frame;
    EXPECT_TRUE(line->State().farEndGone);
    EXPECT_FALSE(line->Step(++frame).farEndGone) << "signalled once";
    // Drained, then 100 ms of quiet, 400 ms of busy tone, then silence.
    std::vector<double> levels;
    for (int i = 0; i < 40; ++i) {
        line->Step(++frame);
        std::fill(in.begin(), in.end(), 0);
        line->Audio(frame, out, in);
        levels.push_back(LevelDbfs(in));
    }
    auto at = [&](int ms) { return levels[static_cast<std::size_t>((ms / kFrameMs) - 2)]; };
    EXPECT_LT(at(80), -60.0);
    int toneFrames = 0;
    for (int ms = 120; ms < 500; ms += 20)
        toneFrames += at(ms) > -30.0;
    EXPECT_GE(toneFrames, 8) << "busy tone (cadence on/off) after the busy delay";
    EXPECT_LT(at(560), -60.0);
    EXPECT_LT(at(780), -60.0);
    (void)gone;

    // The port hangs up: the line is free again.
    line->OnHook(frame);
    EXPECT_FALSE(line->State().callPresent);
    EXPECT_FALSE(line->NeedsFrames());
    line->Close(frame);
    kind->Stop();
}

TEST(SipLine, BadSettingsOfAPortRefuseItsLine)
{
    BoardConfig cfg;
    cfg.sip = {{"mode", "register"}}; // no registrar, user or password file
    auto kind = MakeSipLineKind(cfg, "/nonexistent");
    Host host;
    std::string err;
    EXPECT_FALSE(kind->CreateLine(1, host, &err));
    EXPECT_NE(err.find("register mode needs registrar, user and password_file"), std::string::npos) << err;
}

} // namespace
} // namespace norvakctl
