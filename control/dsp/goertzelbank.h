// goertzelbank.h - a frame's energy and every Goertzel filter of a tone plan
// in one pass over the samples.
//
// What it does:
//   Holds a set of Goertzel filters (one per probed frequency) and analyses a
//   block of 16-bit samples with all of them at once, in two ways that give
//   the same quantities:
//   - Analyse(): for each filter the value that spandsp's goertzel_update()
//     plus goertzel_result() give for the same block, bit for bit (the same
//     single-precision operations in the same order as the library's build,
//     which the tests check). The reference.
//   - Correlate(): the same energies computed as the block's discrete Fourier
//     transform at each filter's frequency, 2 (C^2 + S^2) with C and S the
//     sums of x[n] cos(wn) and x[n] sin(wn). The Goertzel recurrence is a way
//     of computing exactly this; here the rounding is that of single-precision
//     sums of products instead of the recurrence's, so the two agree to
//     float rounding, not bit for bit: within a millionth of the block's
//     energy scale 2 N sum(x^2) of the exact transform, and no further from
//     it than spandsp's result (the tests check both; over 160 samples the
//     largest error is about 1e-7 against spandsp's 7e-7). About four times
//     faster: what the call-progress detector uses.
//   Both also give the block's exact sum of squares (the level meter's
//   energy).
//
// How it works:
//   The filters' coefficients come from spandsp's make_goertzel_descriptor().
//   Analyse(): the coefficients are packed four to a SIMD vector (GCC vector
//   extension, plain IEEE single-precision lanes, so every lane computes
//   exactly what the scalar recurrence v3 = fac * v2 + x - v1 computes),
//   unused lanes with a zero coefficient. Each sample is squared into a 64-bit
//   sum and pushed through every vector of recurrences; at the end a zero
//   sample is pushed through and the filter's energy 2 (v3^2 + v2^2 -
//   fac v2 v3) is formed, as spandsp's goertzel_result() does. Its speed is
//   bounded by the recurrence itself: each sample waits for the previous one
//   (a multiply and two additions, about 9 cycles), however many filters run
//   side by side in the lanes.
//   Correlate(): no recurrence. Tables built by Add() hold cos(wn) and sin(wn)
//   for every filter and sample (w the frequency that the filter's float
//   coefficient stands for, acos(fac / 2)), four samples to a vector. Per
//   group of four filters, one pass over the samples (correlationpass.h):
//   four samples at a time converted to float and multiplied into two
//   accumulators per filter (eight independent chains, so the processor
//   overlaps them and the pass runs at the rate of its multiplications, not
//   of their latency); the first pass also forms the 64-bit sum of squares
//   (pairs of samples squared and added in one instruction, widened to 64
//   bits). The lanes are added at the end by a transpose, the four energies
//   formed in one vector. For blocks of a frame (kFrameSamples, the tables'
//   length) and up to eight filters, the passes are chosen once, when the
//   plan is built: the filter count and the block length compile-time
//   constants, one indirect call per block.
//
// Thread-safety: immutable once built; Analyse() and Correlate() may run on
// any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvakctl {

class GoertzelBank {
 public:
  /// Adds a filter for hz over blocks of blockSamples (the coefficient that
  /// spandsp computes); returns its index.
  int Add(double hz, int blockSamples);

  /// Number of filters.
  size_t Size() const { return count_; }

  /// One pass over the samples: energies[i] is filter i's goertzel_result()
  /// for the block, bit for bit (energies must hold Size() values). Returns
  /// the sum of the squared samples.
  int64_t Analyse(std::span<const int16_t> samples, float* energies) const;

  /// The same energies as the block's Fourier transform at each filter's
  /// frequency (equal to Analyse's to float rounding, see above), and the
  /// same exact sum of squares. Blocks up to the longest blockSamples given
  /// to Add() take the fast way; a longer block is left to Analyse().
  int64_t Correlate(std::span<const int16_t> samples, float* energies) const {
    if (kernel_ && samples.size() == tableSamples_) return kernel_(table_.data(), samples.data(), energies);
    return CorrelateAny(samples, energies);
  }

  typedef float Lanes __attribute__((vector_size(16)));

  /// The cos and sin tables of the first four filters (fewer if there are
  /// fewer) in the layout that CorrelationPass (correlationpass.h) reads,
  /// for blocks of up to TableSamples() samples: for code that runs the pass
  /// itself.
  const Lanes* Table() const { return table_.data(); }
  size_t TableSamples() const { return tableSamples_; }

  /// A pass over a block of the tables' length for the whole plan: table,
  /// samples, energies; returns the sum of squares.
  typedef int64_t (*Kernel)(const Lanes* table, const int16_t* samples, float* energies);

 private:
  static constexpr int kLanes = 4;
  void BuildTables();
  int64_t CorrelateAny(std::span<const int16_t> samples, float* energies) const;

  std::vector<Lanes> fac_;  // one vector per four filters
  size_t count_ = 0;
  std::vector<double> omega_;  // radians per sample, one per filter
  size_t tableSamples_ = 0;    // longest block, rounded up to 8 samples
  // The groups of four filters one after the other (the last one may hold
  // fewer): for each four samples, cos then sin of each of the group's
  // filters.
  std::vector<Lanes> table_;
  // The pass for blocks of exactly tableSamples_ samples, chosen when the
  // plan is built: its filter count and block length compile-time constants
  // (frames of kFrameSamples and up to eight filters); null otherwise.
  Kernel kernel_ = nullptr;
};

}  // namespace norvakctl
