/*
 * Turns 16-bit samples into mu-law or A-law bytes by arithmetic, and bytes back into samples by
 * table lookup. The two table builders expand every possible code once during static
 * initialization; single and whole-buffer decoding then only index the result. Both encoders find
 * their segment through one shared bit scan, and the public functions are thin wrappers around
 * them. Nothing is written after the tables are built, so calls carry no state from one sample to
 * the next.
 */
#include "control/lines/sip/g711.h"

#include <algorithm>
#include <array>
#include <bit>

namespace norvakctl::sip {

namespace {

constexpr int kUlawBias = 0x84;   // 132: makes every segment start at a power of two
constexpr int kUlawClip = 32635;  // largest magnitude that still fits after the bias

int HighestSegment(int value)
{
    // Segment 0..7 of a value in 128..32767: how far its highest set bit
    // lies above bit 7 (one bit scan, no loop).
    return std::min(7, static_cast<int>(std::bit_width(static_cast<unsigned>(value) >> 8)));
}

std::array<std::int16_t, 256> BuildUlawTable()
{
    std::array<std::int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const int code = ~i & 0xFF;
        const int sign = code & 0x80;
        const int exponent = (code >> 4) & 0x07;
        const int mantissa = code & 0x0F;
        // The bias is 128 + 4: the implied leading bit plus half a step, so a code decodes to the
        // middle of its interval.
        int magnitude = ((mantissa << 3) + kUlawBias) << exponent;
        magnitude -= kUlawBias;
        t[i] = static_cast<std::int16_t>(sign ? -magnitude : magnitude);
    }
    return t;
}

std::array<std::int16_t, 256> BuildAlawTable()
{
    std::array<std::int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const int code = i ^ 0x55;
        const int sign = code & 0x80; // set: positive
        const int exponent = (code >> 4) & 0x07;
        const int mantissa = code & 0x0F;
        // Segment 0 has no implied leading bit, only the half step of 8; 0x108 is that bit (0x100)
        // plus the half step.
        int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
        t[i] = static_cast<std::int16_t>(sign ? magnitude : -magnitude);
    }
    return t;
}

const std::array<std::int16_t, 256> kUlaw = BuildUlawTable();
const std::array<std::int16_t, 256> kAlaw = BuildAlawTable();

// The encoders, inlined into the frame loops below.
inline std::uint8_t EncodeUlaw(std::int16_t sample)
{
    int value = sample;
    int sign = 0;
    if (value < 0) {
        value = -value; // -32768 becomes 32768: clipped just below
        sign = 0x80;
    }
    if (value > kUlawClip)
        value = kUlawClip;
    value += kUlawBias;
    const int exponent = HighestSegment(value);
    // Sample 1000 becomes 1132 with the bias: exponent 3, mantissa 1, byte 0xCE, which decodes to
    // 988.
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

inline std::uint8_t EncodeAlaw(std::int16_t sample)
{
    int value = sample;
    int sign = 0x80; // positive
    if (value < 0) {
        value = -value - 1; // -32768 becomes 32767: no overflow, symmetric steps
        sign = 0;
    }
    if (value > 32767)
        value = 32767;
    int code;
    // Below 256 the step is a constant 16 and the exponent field stays 0.
    if (value < 256) {
        code = value >> 4;
    } else {
        // Halving brings 256..32767 into the range the scan expects. Sample 1000 gives exponent 2,
        // mantissa 15, byte 0xFA, which decodes to 1008.
        const int exponent = HighestSegment(value >> 1) + 1; // 1..7
        code = (exponent << 4) | ((value >> (exponent + 3)) & 0x0F);
    }
    return static_cast<std::uint8_t>((sign | code) ^ 0x55);
}

} // namespace

std::uint8_t LinearToUlaw(std::int16_t sample) { return EncodeUlaw(sample); }
std::uint8_t LinearToAlaw(std::int16_t sample) { return EncodeAlaw(sample); }
std::int16_t UlawToLinear(std::uint8_t code) { return kUlaw[code]; }
std::int16_t AlawToLinear(std::uint8_t code) { return kAlaw[code]; }

void G711Encode(G711Law law, std::span<const std::int16_t> in, std::uint8_t* out)
{
    if (law == G711Law::Ulaw)
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = EncodeUlaw(in[i]);
    else
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = EncodeAlaw(in[i]);
}

void G711Decode(G711Law law, std::span<const std::uint8_t> in, std::int16_t* out)
{
    // A byte index cannot leave the 256 entries, so no bounds check is needed.
    const auto& t = law == G711Law::Ulaw ? kUlaw : kAlaw;
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = t[in[i]];
}

} // namespace norvakctl::sip
