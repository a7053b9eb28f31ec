// correlationpass.h - the one pass over a block that GoertzelBank::Correlate
// makes for a group of up to four filters, for code that inlines it.
//
// What it does:
//   CorrelationPass<Filters, Energy, Samples>() runs over a block of whole
//   groups of eight 16-bit samples with the cos and sin tables of a group of
//   Filters filters (0 to 4; GoertzelBank builds them, Table()) and gives,
//   for each filter, C^2 + S^2 with C and S the sums of x[n] cos(wn) and
//   x[n] sin(wn): half the filter's energy 2 (C^2 + S^2) (doubling a float is
//   exact), as the four lanes of one vector, lane f for filter f, lanes from
//   Filters on 0. With Energy it also returns the block's exact sum of
//   squares. GoertzelBank::Correlate stores the doubled lanes; the
//   call-progress detector inlines the pass for its plan and compares the
//   halves where they are, in a register.
//
// How it works:
//   Four samples at a time converted to float and multiplied into two
//   accumulators per filter (eight independent chains, so the processor
//   overlaps them and the pass runs at the rate of its multiplications, not
//   of their latency); with Energy, pairs of samples squared and added in one
//   instruction, widened to 64 bits. At the end the lanes of the filters'
//   accumulators are added by a transpose (lane f of the sums is
//   (a[0] + a[1]) + (a[2] + a[3]) of filter f's accumulator a, the order
//   that scalar additions take), and the halves formed in the same vector.
//   Samples, when not 0, is the block's length, a compile-time constant for
//   the loop; otherwise the count given.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvakctl {

typedef float CorrelationLanes __attribute__((vector_size(16)));

/// Lane f of the result: (vf[0] + vf[1]) + (vf[2] + vf[3]).
inline CorrelationLanes SumLanes(CorrelationLanes v0, CorrelationLanes v1, CorrelationLanes v2,
                                 CorrelationLanes v3) {
  typedef CorrelationLanes Lanes;
#if defined(__SSE2__)
  const __m128 a = _mm_unpacklo_ps(v0, v1);  // v0[0] v1[0] v0[1] v1[1]
  const __m128 b = _mm_unpacklo_ps(v2, v3);
  const __m128 c = _mm_unpackhi_ps(v0, v1);  // v0[2] v1[2] v0[3] v1[3]
  const __m128 d = _mm_unpackhi_ps(v2, v3);
  const Lanes lane0 = _mm_movelh_ps(a, b), lane1 = _mm_movehl_ps(b, a);
  const Lanes lane2 = _mm_movelh_ps(c, d), lane3 = _mm_movehl_ps(d, c);
  return (lane0 + lane1) + (lane2 + lane3);
#else
  const Lanes v[4] = {v0, v1, v2, v3};
  Lanes sums;
  for (int f = 0; f < 4; ++f) sums[f] = (v[f][0] + v[f][1]) + (v[f][2] + v[f][3]);
  return sums;
#endif
}

/// See the file comment. table: for each four samples, cos then sin of each
/// filter (2 Filters vectors); count a multiple of 8 (ignored when Samples is
/// given). Returns the sum of squares (0 without Energy).
template <int Filters, bool Energy, size_t Samples = 0>
inline int64_t CorrelationPass(const CorrelationLanes* table, const int16_t* samples, size_t count,
                               CorrelationLanes* halves) {
  static_assert(Filters >= 0 && Filters <= 4);
  typedef CorrelationLanes Lanes;
  if constexpr (Samples != 0) count = Samples;
  constexpr int kAcc = 2 * Filters;
  Lanes acc[kAcc > 0 ? kAcc : 1];
#pragma GCC unroll 8
  for (int j = 0; j < kAcc; ++j) acc[j] = Lanes{};
  int64_t sum = 0;
#if defined(__SSE2__)
  __m128i squares = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
#endif
  const Lanes* t = table;
  for (size_t i = 0; i < count; i += 8, t += 2 * kAcc) {
    const int16_t* p = samples + i;
#if defined(__SSE2__)
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Energy) {
      // Each 32-bit lane is x0^2 + x1^2 <= 2^31: exact as unsigned, widened.
      const __m128i sq = _mm_madd_epi16(s, s);
      squares = _mm_add_epi64(squares, _mm_add_epi64(_mm_unpacklo_epi32(sq, zero), _mm_unpackhi_epi32(sq, zero)));
    }
    if constexpr (Filters > 0) {
      const Lanes x0 = reinterpret_cast<Lanes>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16)));
      const Lanes x1 = reinterpret_cast<Lanes>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16)));
#else
    if constexpr (Energy)
      for (int k = 0; k < 8; ++k) sum += int32_t{p[k]} * int32_t{p[k]};
    if constexpr (Filters > 0) {
      const Lanes x0 = {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
      const Lanes x1 = {float(p[4]), float(p[5]), float(p[6]), float(p[7])};
#endif
      if constexpr (Filters == 4) {
        // Spelled out in this order (the products of x0 into the eight
        // chains, then those of x1), which compiles to a faster schedule
        // than the loops below do for four filters.
        Lanes a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
        a0 += x0 * t[0]; a1 += x0 * t[1]; a2 += x0 * t[2]; a3 += x0 * t[3];
        a4 += x0 * t[4]; a5 += x0 * t[5]; a6 += x0 * t[6]; a7 += x0 * t[7];
        a0 += x1 * t[8]; a1 += x1 * t[9]; a2 += x1 * t[10]; a3 += x1 * t[11];
        a4 += x1 * t[12]; a5 += x1 * t[13]; a6 += x1 * t[14]; a7 += x1 * t[15];
        acc[0] = a0; acc[1] = a1; acc[2] = a2; acc[3] = a3; acc[4] = a4; acc[5] = a5; acc[6] = a6; acc[7] = a7;
      } else {
#pragma GCC unroll 8
        for (int j = 0; j < kAcc; ++j) acc[j] += x0 * t[j];
#pragma GCC unroll 8
        for (int j = 0; j < kAcc; ++j) acc[j] += x1 * t[kAcc + j];
      }
    }
  }
#if defined(__SSE2__)
  if constexpr (Energy) {
    sum = _mm_cvtsi128_si64(squares) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(squares, squares));
  }
#endif
  if constexpr (Filters > 0) {
    const Lanes none = {};
    const Lanes cs = SumLanes(acc[0], Filters > 1 ? acc[2 % kAcc] : none, Filters > 2 ? acc[4 % kAcc] : none,
                              Filters > 3 ? acc[6 % kAcc] : none);
    const Lanes ss = SumLanes(acc[1], Filters > 1 ? acc[3 % kAcc] : none, Filters > 2 ? acc[5 % kAcc] : none,
                              Filters > 3 ? acc[7 % kAcc] : none);
    *halves = cs * cs + ss * ss;
  } else {
    *halves = Lanes{};
  }
  return sum;
}

}  // namespace norvakctl
