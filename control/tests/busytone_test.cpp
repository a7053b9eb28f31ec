// busytone_test - the exchange's busy tone after the far end hung up, as the
// simulated and the SIP lines give it: quiet for the busy delay, the cadence
// for the busy tone's time (or until the hang-up), then silence; the
// country's tone from cp_default.cfg, the built-in one without the file.
#include "control/lines/busytone.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using norvakctl::BoardConfig;
using norvakctl::BusyToneAfterHangup;
using norvakctl::ExchangeBusySpec;
using norvakctl::ToneSpec;

constexpr std::size_t kFrameSamples = 160;
constexpr int kFrameMs = 20;
constexpr std::int16_t kUntouched = 1234; // what the line held before the tone's turn

// A continuous 425 Hz tone: every frame of it has sound.
ToneSpec Continuous()
{
    ToneSpec s;
    s.kind = norvakctl::Tone::Busy;
    s.frequenciesHz = {425};
    return s;
}

bool Untouched(const std::array<std::int16_t, kFrameSamples>& f)
{
    return std::all_of(f.begin(), f.end(), [](std::int16_t v) { return v == kUntouched; });
}

TEST(BusyToneAfterHangup, SoundsFromTheBusyDelayForTheBusyTonesTime)
{
    struct Case {
        int busyDelayMs, busyToneMs;
        std::int64_t goneMs;
        bool sounds;
    } cases[] = {
        {500, 2000, 0, false},     {500, 2000, 480, false},  {500, 2000, 500, true},
        {500, 2000, 2480, true},   {500, 2000, 2500, false}, {500, 2000, 60000, false},
        {500, 0, 499, false},      {500, 0, 500, true},      {500, 0, 600000, true},
        {0, 40000, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("delay " + std::to_string(k.busyDelayMs) + " ms, tone " + std::to_string(k.busyToneMs) +
                     " ms, " + std::to_string(k.goneMs) + " ms after the far end went");
        BoardConfig cfg;
        cfg.busyDelayMs = k.busyDelayMs;
        cfg.busyToneMs = k.busyToneMs;
        BusyToneAfterHangup busy;
        std::array<std::int16_t, kFrameSamples> frame;
        frame.fill(kUntouched);
        busy.Frame(Continuous(), cfg, k.goneMs, frame);
        EXPECT_EQ(!Untouched(frame), k.sounds);
    }
}

TEST(BusyToneAfterHangup, CadenceStartsAtTheFirstFrameOfTheToneAndAfreshAfterReset)
{
    BoardConfig cfg;
    cfg.busyDelayMs = 500;
    cfg.busyToneMs = 0;
    ToneSpec cadenced = Continuous();
    cadenced.cadence = {{true, 250, 250}, {false, 250, 250}}; // 250 ms on, 250 ms off
    auto play = [&](BusyToneAfterHangup& busy, std::int64_t fromMs, int frames) {
        std::vector<bool> sound;
        for (int i = 0; i < frames; ++i) {
            std::array<std::int16_t, kFrameSamples> frame{};
            busy.Frame(cadenced, cfg, fromMs + i * kFrameMs, frame);
            sound.push_back(std::any_of(frame.begin(), frame.end(), [](std::int16_t v) { return v != 0; }));
        }
        return sound;
    };
    BusyToneAfterHangup busy;
    // Nothing in the delay; then on at once, whenever the tone's first frame comes.
    const auto first = play(busy, 0, 25 + 14);
    EXPECT_TRUE(std::none_of(first.begin(), first.begin() + 25, [](bool b) { return b; }));
    EXPECT_TRUE(std::all_of(first.begin() + 25, first.begin() + 25 + 12, [](bool b) { return b; }));
    // 260 to 280 ms into the cadence: off.
    EXPECT_FALSE(first.back());
    // The next call: on again from its tone's first frame.
    busy.Reset();
    const auto next = play(busy, 500, 12);
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](bool b) { return b; }));
}

TEST(ExchangeBusySpec, TheCountrysToneFromTheDataDirectoryElseTheBuiltInOne)
{
    char tmpl[] = "/tmp/pelmora-busytone-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* what;
        const char* file; // cp_default.cfg of the data directory; null: none
        const char* country;
        std::vector<int> busyHz;
        int onMs;         // the first element's nominal time
    } cases[] = {
        {"no file: the built-in tone of the country", nullptr, "US", {480, 620}, 500},
        {"no file, a country the built-in copy lacks: its default country's", nullptr, "ZZ", {425}, 250},
        {"the file's tone of the country",
         "default XA\ncountry XA A\ntone busy 500 on 100..100 off 100..100\n"
         "country XB B\ntone busy 600+700 on 300..300 off 300..300\n",
         "XB", {600, 700}, 300},
        {"a country the file lacks: the file's default country's",
         "default XA\ncountry XA A\ntone busy 500 on 100..100 off 100..100\n", "US", {500}, 100},
        {"the file's country has no busy tone: the built-in default country's",
         "default XA\ncountry XA A\ntone dial 500 continuous 2000\n", "XA", {425}, 250},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove(dir + "/cp_default.cfg");
        if (k.file)
            std::ofstream(dir + "/cp_default.cfg") << k.file;
        BoardConfig cfg;
        cfg.country = k.country;
        const ToneSpec busy = ExchangeBusySpec(cfg, dir);
        EXPECT_EQ(busy.frequenciesHz, k.busyHz);
        ASSERT_FALSE(busy.cadence.empty());
        EXPECT_EQ(busy.cadence.front().NominalMs(), k.onMs);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
