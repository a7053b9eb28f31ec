// goertzelbank.cpp - see goertzelbank.h.
#include "control/dsp/goertzelbank.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/correlationpass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <spandsp.h>
}

namespace norvakctl {

namespace {

typedef CorrelationLanes Lanes;

// The recurrence of Vectors vectors of filters over the samples, their
// states kept in registers.
template <int Vectors>
int64_t Run(const Lanes* fac, std::span<const int16_t> samples, Lanes* v2out, Lanes* v3out) {
  // A recurrence needs its two previous values: v3 holds the newest state and v2 the one before,
  // both zero before the first sample. With Vectors 0 the pass only sums squares.
  Lanes v2[Vectors] = {}, v3[Vectors] = {};
  int64_t sum = 0;
  for (int16_t s : samples) {
    sum += int32_t{s} * int32_t{s};
    const float x = s;
    const Lanes xs = {x, x, x, x};
    for (int b = 0; b < Vectors; ++b) {
      const Lanes v1 = v2[b];
      v2[b] = v3[b];
      // v1 keeps the older state before v2 is overwritten. The multiply, add and subtract must
      // stay in this order, because regrouping them changes the float rounding and breaks
      // bit-for-bit agreement with the library.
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

// A group's pass (correlationpass.h), its Filters energies stored.
template <int Filters, bool Energy, size_t Samples = 0>
int64_t Pass(const Lanes* table, const int16_t* samples, size_t count, float* energies) {
  Lanes halves;
  const int64_t sum = CorrelationPass<Filters, Energy, Samples>(table, samples, count, &halves);
  const Lanes lanes = halves + halves;
  // Four filters fill the vector, so it is stored whole. With fewer, only Filters values are
  // written, since the caller's array may end there.
  if constexpr (Filters == 4)
    std::memcpy(energies, &lanes, sizeof lanes);
  else
    for (int f = 0; f < Filters; ++f) energies[f] = lanes[f];
  return sum;
}

// Turns a filter count known only at run time into the matching compile-time pass. A count of 0
// takes the default, which still sums squares when Energy is set.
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

// A whole plan of Filters filters (0 to 8: one or two groups) over a block of
// Samples samples: what Correlate() runs for a block of the tables' length,
// chosen once per plan.
template <int Filters, size_t Samples>
int64_t PlanPass(const Lanes* table, const int16_t* samples, float* energies) {
  constexpr int kFirst = Filters < 4 ? Filters : 4;
  const int64_t sum = Pass<kFirst, true, Samples>(table, samples, Samples, energies);
  // The second group starts after the first group's cos and sin vectors for four filters: with 160
  // samples, 40 * 2 * 4 = 320 vectors in. Energy is off because the first pass already summed the
  // same samples.
  if constexpr (Filters > 4)
    Pass<Filters - 4, false, Samples>(table + Samples / 4 * 2 * 4, samples, Samples, energies + 4);
  return sum;
}

template <size_t Samples>
GoertzelBank::Kernel PlanPassFor(size_t filters) {
  switch (filters) {
    case 0: return &PlanPass<0, Samples>;
    case 1: return &PlanPass<1, Samples>;
    case 2: return &PlanPass<2, Samples>;
    case 3: return &PlanPass<3, Samples>;
    case 4: return &PlanPass<4, Samples>;
    case 5: return &PlanPass<5, Samples>;
    case 6: return &PlanPass<6, Samples>;
    case 7: return &PlanPass<7, Samples>;
    case 8: return &PlanPass<8, Samples>;
    // A null kernel makes Correlate() fall back to CorrelateAny().
    default: return nullptr;
  }
}

}  // namespace

int GoertzelBank::Add(double hz, int blockSamples) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), blockSamples);
  const size_t lane = count_ % kLanes;
  // Every fourth filter opens a new vector. The fifth, for example, finds count_ at 4 and takes
  // lane 0 of the second one.
  if (lane == 0) fac_.push_back(Lanes{});
  fac_.back()[lane] = desc.fac;
  // The angle comes from the rounded float coefficient rather than from hz, so that Correlate()
  // probes the same frequency as Analyse().
  omega_.push_back(std::acos(static_cast<double>(desc.fac) / 2.0));
  // The tables fit the longest block of any filter, in whole groups of eight: 205 samples give
  // 208. A negative length counts as 0.
  tableSamples_ = std::max(tableSamples_, (static_cast<size_t>(std::max(blockSamples, 0)) + 7) / 8 * 8);
  ++count_;
  // Another filter or a longer block moves the groups' positions, so everything is rebuilt.
  // Pointers obtained earlier from Table() must not be used after this.
  BuildTables();
  return static_cast<int>(count_ - 1);
}

void GoertzelBank::BuildTables() {
  table_.assign(tableSamples_ / kLanes * 2 * count_, Lanes{});
  for (size_t first = 0; first < count_; first += kLanes) {
    const size_t filters = std::min<size_t>(kLanes, count_ - first);
    // The groups before this one are full, so its offset is the vectors per filter times first.
    Lanes* table = &table_[tableSamples_ / kLanes * 2 * first];
    for (size_t n = 0; n < tableSamples_; ++n) {
      for (size_t f = 0; f < filters; ++f) {
        const double wn = omega_[first + f] * static_cast<double>(n);
        // The stride depends on this group's own filter count. In a full group, sample 9 of filter
        // 1 goes to lane 1 of vectors 2 * 8 + 2 = 18 (cos) and 19 (sin); in a group of one filter,
        // sample 9 goes to vectors 4 and 5.
        Lanes* at = &table[n / kLanes * 2 * filters + 2 * f];
        at[0][n % kLanes] = static_cast<float>(std::cos(wn));
        at[1][n % kLanes] = static_cast<float>(std::sin(wn));
      }
    }
  }
  // Frames of the telephone's 20 ms take a pass made for their length.
  kernel_ = tableSamples_ == kFrameSamples ? PlanPassFor<kFrameSamples>(count_) : nullptr;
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
    // Beyond 16 filters the states move to the heap, and v2p and v3p let the final step read
    // either storage.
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
    // This is one more recurrence step with the input left out because it is zero.
    const Lanes w3 = fac * w2 - v1;
    const Lanes e = w3 * w3 + w2 * w2 - fac * w2 * w3;
    // The second condition stops at the last real filter: with five filters, the second vector
    // writes only energies[4].
    for (int l = 0; l < kLanes && b * kLanes + l < count_; ++l) energies[b * kLanes + l] = e[l] + e[l];
  }
  return sum;
}

// Takes the blocks for which no kernel fits, group by group, with the filter count selected at run
// time.
int64_t GoertzelBank::CorrelateAny(std::span<const int16_t> samples, float* energies) const {
  // The tables have no entries past tableSamples_. Without filters no table is read, so a block of
  // any length can continue to the energy pass.
  if (samples.size() > tableSamples_ && count_ > 0) return Analyse(samples, energies);
  // The passes take whole groups of eight samples: a block of another length
  // is padded with zeros, which change neither the sums nor the energy.
  const int16_t* data = samples.data();
  size_t count = samples.size();
  std::vector<int16_t> padded;
  if (count % 8 != 0) {
    padded.assign(samples.begin(), samples.end());
    // Rounding up cannot pass the end of the tables, whose length is itself a multiple of eight.
    // The vector must outlive the passes, which read through data.
    padded.resize((count + 7) / 8 * 8);
    data = padded.data();
    count = padded.size();
  }
  if (count_ == 0) return Pass<0, true>(nullptr, data, count, nullptr);
  // Groups are spaced by the tables' length, not the block's: 320 vectors for 160 samples. A
  // shorter block reads just the start of each group.
  const size_t groupLanes = tableSamples_ / kLanes * 2 * kLanes;
  int64_t sum = PassOf<true>(static_cast<int>(std::min<size_t>(kLanes, count_)), table_.data(), data, count,
                             energies);
  // Later groups add energies only; the sum of squares is complete after the first pass.
  for (size_t first = kLanes; first < count_; first += kLanes)
    PassOf<false>(static_cast<int>(std::min<size_t>(kLanes, count_ - first)),
                  table_.data() + first / kLanes * groupLanes, data, count, energies + first);
  return sum;
}

}  // namespace norvakctl
