// goertzelbank.cpp - see goertzelbank.h.
#include "control/dsp/goertzelbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <spandsp.h>
}

namespace norvakctl {

namespace {

typedef float Lanes __attribute__((vector_size(16)));

// The recurrence of Vectors vectors of filters over the samples, their
// states kept in registers.
template <int Vectors>
int64_t Run(const Lanes* fac, std::span<const int16_t> samples, Lanes* v2out, Lanes* v3out) {
  Lanes v2[Vectors] = {}, v3[Vectors] = {};
  int64_t sum = 0;
  for (int16_t s : samples) {
    sum += int32_t{s} * int32_t{s};
    const float x = s;
    const Lanes xs = {x, x, x, x};
    for (int b = 0; b < Vectors; ++b) {
      const Lanes v1 = v2[b];
      v2[b] = v3[b];
      v3[b] = fac[b] * v2[b] + xs - v1;
    }
  }
  for (int b = 0; b < Vectors; ++b) {
    v2out[b] = v2[b];
    v3out[b] = v3[b];
  }
  return sum;
}

// The same for any number of vectors, the states in memory.
int64_t RunAny(const Lanes* fac, size_t vectors, std::span<const int16_t> samples, Lanes* v2, Lanes* v3) {
  for (size_t b = 0; b < vectors; ++b) v2[b] = v3[b] = Lanes{};
  int64_t sum = 0;
  for (int16_t s : samples) {
    sum += int32_t{s} * int32_t{s};
    const float x = s;
    const Lanes xs = {x, x, x, x};
    for (size_t b = 0; b < vectors; ++b) {
      const Lanes v1 = v2[b];
      v2[b] = v3[b];
      v3[b] = fac[b] * v2[b] + xs - v1;
    }
  }
  return sum;
}

// Correlate's pass over a block of whole groups of eight samples for a group
// of Filters filters (0 to 4): acc[2f] and acc[2f + 1] collect x[n] cos(wn)
// and x[n] sin(wn) of filter f, four samples a lane, and the filters'
// energies 2 (C^2 + S^2) go to energies. With Energy the pass also returns
// the sum of squares.
template <int Filters, bool Energy>
int64_t Pass(const Lanes* table, const int16_t* samples, size_t count, float* energies) {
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
#pragma GCC unroll 8
      for (int j = 0; j < kAcc; ++j) acc[j] += x0 * t[j];
#pragma GCC unroll 8
      for (int j = 0; j < kAcc; ++j) acc[j] += x1 * t[kAcc + j];
    }
  }
#if defined(__SSE2__)
  if constexpr (Energy) {
    sum = _mm_cvtsi128_si64(squares) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(squares, squares));
  }
#endif
#pragma GCC unroll 4
  for (int f = 0; f < Filters; ++f) {
    const Lanes c = acc[2 * f], s = acc[2 * f + 1];
    const float cs = (c[0] + c[1]) + (c[2] + c[3]);
    const float ss = (s[0] + s[1]) + (s[2] + s[3]);
    const float e = cs * cs + ss * ss;
    energies[f] = e + e;
  }
  return sum;
}

template <bool Energy>
int64_t PassOf(int filters, const Lanes* table, const int16_t* samples, size_t count, float* energies) {
  switch (filters) {
    case 1: return Pass<1, Energy>(table, samples, count, energies);
    case 2: return Pass<2, Energy>(table, samples, count, energies);
    case 3: return Pass<3, Energy>(table, samples, count, energies);
    case 4: return Pass<4, Energy>(table, samples, count, energies);
    default: return Pass<0, Energy>(table, samples, count, energies);
  }
}

}  // namespace

int GoertzelBank::Add(double hz, int blockSamples) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), blockSamples);
  const size_t lane = count_ % kLanes;
  if (lane == 0) fac_.push_back(Lanes{});
  fac_.back()[lane] = desc.fac;
  omega_.push_back(std::acos(static_cast<double>(desc.fac) / 2.0));
  tableSamples_ = std::max(tableSamples_, (static_cast<size_t>(std::max(blockSamples, 0)) + 7) / 8 * 8);
  ++count_;
  BuildTables();
  return static_cast<int>(count_ - 1);
}

void GoertzelBank::BuildTables() {
  tables_.clear();
  for (size_t first = 0; first < count_; first += kLanes) {
    const size_t filters = std::min<size_t>(kLanes, count_ - first);
    std::vector<Lanes> table(tableSamples_ / kLanes * 2 * filters);
    for (size_t n = 0; n < tableSamples_; ++n) {
      for (size_t f = 0; f < filters; ++f) {
        const double wn = omega_[first + f] * static_cast<double>(n);
        Lanes* at = &table[n / kLanes * 2 * filters + 2 * f];
        at[0][n % kLanes] = static_cast<float>(std::cos(wn));
        at[1][n % kLanes] = static_cast<float>(std::sin(wn));
      }
    }
    tables_.push_back(std::move(table));
  }
}

int64_t GoertzelBank::Analyse(std::span<const int16_t> samples, float* energies) const {
  constexpr size_t kInRegisters = 4;  // up to 16 filters with their states in registers
  Lanes v2[kInRegisters], v3[kInRegisters];
  std::vector<Lanes> v2Many, v3Many;
  Lanes* v2p = v2;
  Lanes* v3p = v3;
  int64_t sum = 0;
  switch (fac_.size()) {
    case 0: sum = Run<0>(fac_.data(), samples, v2, v3); break;
    case 1: sum = Run<1>(fac_.data(), samples, v2, v3); break;
    case 2: sum = Run<2>(fac_.data(), samples, v2, v3); break;
    case 3: sum = Run<3>(fac_.data(), samples, v2, v3); break;
    case 4: sum = Run<4>(fac_.data(), samples, v2, v3); break;
    default:
      v2Many.resize(fac_.size());
      v3Many.resize(fac_.size());
      v2p = v2Many.data();
      v3p = v3Many.data();
      sum = RunAny(fac_.data(), fac_.size(), samples, v2p, v3p);
  }
  for (size_t b = 0; b < fac_.size(); ++b) {
    // A zero sample finishes the block, then the non-recursive part.
    const Lanes fac = fac_[b];
    const Lanes v1 = v2p[b];
    const Lanes w2 = v3p[b];
    const Lanes w3 = fac * w2 - v1;
    const Lanes e = w3 * w3 + w2 * w2 - fac * w2 * w3;
    for (int l = 0; l < kLanes && b * kLanes + l < count_; ++l) energies[b * kLanes + l] = e[l] + e[l];
  }
  return sum;
}

int64_t GoertzelBank::Correlate(std::span<const int16_t> samples, float* energies) const {
  if (samples.size() > tableSamples_ && count_ > 0) return Analyse(samples, energies);
  // The passes take whole groups of eight samples: a block of another length
  // is padded with zeros, which change neither the sums nor the energy.
  const int16_t* data = samples.data();
  size_t count = samples.size();
  std::vector<int16_t> padded;
  if (count % 8 != 0) {
    padded.assign(samples.begin(), samples.end());
    padded.resize((count + 7) / 8 * 8);
    data = padded.data();
    count = padded.size();
  }
  if (count_ == 0) return Pass<0, true>(nullptr, data, count, nullptr);
  int64_t sum = PassOf<true>(static_cast<int>(std::min<size_t>(kLanes, count_)), tables_[0].data(), data, count,
                             energies);
  for (size_t g = 1; g < tables_.size(); ++g)
    PassOf<false>(static_cast<int>(std::min<size_t>(kLanes, count_ - g * kLanes)), tables_[g].data(), data, count,
                  energies + g * kLanes);
  return sum;
}

}  // namespace norvakctl
