// g711.h - G.711 mu-law and A-law, sample by sample and frame by frame.
//
// What it does:
//   Converts 16-bit linear PCM to the 8-bit companded codes of G.711 and
//   back.  Every 16-bit input is valid, -32768 included (the encoders clamp
//   to the 14-bit (mu-law) and 13-bit (A-law) ranges the codes cover).
//
// How it works:
//   Encoding finds the segment (the position of the highest set bit of the
//   biased magnitude) and keeps four mantissa bits; the codes are inverted
//   (mu-law) or XOR-ed with 0x55 (A-law) as the standard puts them on the
//   wire.  Decoding goes through two 256-entry tables built once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvakctl::sip {

enum class G711Law { Ulaw, Alaw };

std::uint8_t LinearToUlaw(std::int16_t sample);
std::uint8_t LinearToAlaw(std::int16_t sample);
std::int16_t UlawToLinear(std::uint8_t code);
std::int16_t AlawToLinear(std::uint8_t code);

// Whole buffers; `out` must be at least as long as `in`.
void G711Encode(G711Law law, std::span<const std::int16_t> in, std::uint8_t* out);
void G711Decode(G711Law law, std::span<const std::uint8_t> in, std::int16_t* out);

} // namespace norvakctl::sip
