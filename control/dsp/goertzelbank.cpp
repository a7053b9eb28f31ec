// goertzelbank.cpp - see goertzelbank.h.
#include "control/dsp/goertzelbank.h"

extern "C" {
#include <spandsp.h>
}

namespace norvakctl {

namespace {

// Runs a set of Goertzel filters and an exact sum of squares over a block in a single pass. Add
// puts each new coefficient in the next free lane of fac_. Analyse picks a loop by the number of
// vectors, takes back the last two states of every filter and turns them into energies. The states
// are locals of the call, so one block leaves nothing behind for the next.
typedef float Lanes __attribute__((vector_size(16)));

// The recurrence of Vectors vectors of filters over the samples, their
// states kept in registers.
template <int Vectors>
int64_t Run(const Lanes* fac, std::span<const int16_t> samples, Lanes* v2out, Lanes* v3out) {
  Lanes v2[Vectors] = {}, v3[Vectors] = {};
  int64_t sum = 0;
  for (int16_t s : samples) {
    // The largest square, (-32768)^2 = 2^30, fits 32 bits, but two of them already do not, hence
    // the 64-bit sum.
    sum += int32_t{s} * int32_t{s};
    const float x = s;
    const Lanes xs = {x, x, x, x};
    for (int b = 0; b < Vectors; ++b) {
      const Lanes v1 = v2[b];
      v2[b] = v3[b];
      // Here v2[b] already holds the previous output and v1 the one before it. Regrouping the
      // terms could change the rounding, and with it the match with spandsp.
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

}  // namespace

int GoertzelBank::Add(double hz, int blockSamples) {
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, static_cast<float>(hz), blockSamples);
  const size_t lane = count_ % kLanes;
  // Every fourth filter opens a new vector: the fifth has count_ 4, so lane 0 of fac_[1].
  if (lane == 0) fac_.push_back(Lanes{});
  fac_.back()[lane] = desc.fac;
  return static_cast<int>(count_++);
}

int64_t GoertzelBank::Analyse(std::span<const int16_t> samples, float* energies) const {
  constexpr size_t kInRegisters = 4;  // up to 16 filters with their states in registers
  // Left uninitialised: Run<N> writes the first N entries, and only those are read below.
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
    // The count_ test keeps unused lanes out of energies: with five filters the second vector
    // writes energies[4] alone.
    for (int l = 0; l < kLanes && b * kLanes + l < count_; ++l) energies[b * kLanes + l] = e[l] + e[l];
  }
  return sum;
}

}  // namespace norvakctl
