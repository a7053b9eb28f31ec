/*
 * Checks the G.711 encoders and decoders against fixed codes, against each other and against error
 * limits. Three tests convert one sample at a time through the function pointers in kLaws, so
 * mu-law and A-law meet the same assertions. The last one sends a whole buffer through G711Encode
 * and G711Decode and measures the noise.
 */
#include "control/lines/sip/g711.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace norvakctl::sip {
namespace {

struct Law {
    const char* name;
    std::uint8_t (*encode)(std::int16_t);
    std::int16_t (*decode)(std::uint8_t);
    std::uint8_t zeroCode;     // the code of a zero sample on the wire
    std::uint8_t maxCode;      // of +32767
    std::uint8_t minCode;      // of -32768
};

const Law kLaws[] = {
    {"ulaw", LinearToUlaw, UlawToLinear, 0xFF, 0x80, 0x00},
    {"alaw", LinearToAlaw, AlawToLinear, 0xD5, 0xAA, 0x2A},
};

TEST(G711, KnownCodesOfBothLaws)
{
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        EXPECT_EQ(law.encode(0), law.zeroCode);
        EXPECT_EQ(law.encode(32767), law.maxCode);
        // The most negative sample is clamped, never read outside a table.
        EXPECT_EQ(law.encode(-32768), law.minCode);
        EXPECT_EQ(law.encode(-32767), law.minCode);
    }
}

TEST(G711, EveryCodeSurvivesDecodeThenEncode)
{
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        for (int c = 0; c < 256; ++c) {
            const auto code = static_cast<std::uint8_t>(c);
            const std::int16_t s = law.decode(code);
            // A different code is accepted only when the sample is 0: mu-law 0x7F decodes to 0,
            // which encodes to 0xFF. For the other samples the same code must come back.
            const std::uint8_t again = law.encode(s);
            // mu-law has two codes for zero (+0 and -0).
            if (law.decode(again) != s || (again != code && s != 0))
                ADD_FAILURE() << "code " << c << " -> " << s << " -> " << int(again);
        }
    }
}

TEST(G711, QuantisationErrorStaysWithinTheSegmentStep)
{
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        // The counter is an int because a 16-bit one would overflow before the loop could end.
        for (int x = -32768; x <= 32767; x += 7) {
            const auto s = static_cast<std::int16_t>(x);
            const int y = law.decode(law.encode(s));
            const int mag = std::abs(x);
            // Half a step of the segment: steps double from 16 (A-law 13-bit
            // scaled) or 8 (mu-law) per segment; 1/16 of the magnitude bounds them.
            const int bound = std::max(24, mag / 16 + 16);
            if (std::abs(y - x) > bound) {
                ADD_FAILURE() << x << " -> " << y;
                break;
            }
            if (x > 100 && y <= 0)
                ADD_FAILURE() << "sign lost at " << x;
        }
    }
}

TEST(G711, SineRoundTripKeepsAboutThirtyFiveDbSnr)
{
    std::vector<std::int16_t> in(8000);
    // 1004 Hz at 8000 samples a second repeats only after 2000 samples, so many different
    // amplitudes are coded. A 1000 Hz tone would repeat the same eight.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1004.0 * i / 8000.0));
    for (G711Law law : {G711Law::Ulaw, G711Law::Alaw}) {
        std::vector<std::uint8_t> codes(in.size());
        std::vector<std::int16_t> out(in.size());
        G711Encode(law, in, codes.data());
        G711Decode(law, codes, out.data());
        double sig = 0, err = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            sig += double(in[i]) * in[i];
            err += double(out[i] - in[i]) * (out[i] - in[i]);
        }
        EXPECT_GT(10 * std::log10(sig / err), 35.0) << (law == G711Law::Ulaw ? "ulaw" : "alaw");
    }
}

} // namespace
} // namespace norvakctl::sip
