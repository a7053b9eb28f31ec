// goertzelbank.h - a frame's energy and every Goertzel filter of a tone plan
// in one pass over the samples.
//
// What it does:
//   Holds a set of Goertzel filters (one per probed frequency) and analyses a
//   block of 16-bit samples with all of them at once: for each filter the
//   value that spandsp's goertzel_update() plus goertzel_result() give for the
//   same block (bit for bit: the same single-precision operations in the same
//   order as the library's build, which the tests check), and the block's
//   exact sum of squares (the level meter's energy).
//
// How it works:
//   The filters' coefficients come from spandsp's make_goertzel_descriptor().
//   They are packed four to a SIMD vector (GCC vector extension, plain
//   IEEE single-precision lanes, so every lane computes exactly what the
//   scalar recurrence v3 = fac * v2 + x - v1 computes), unused lanes with a
//   zero coefficient. The samples are read once: each sample is squared into
//   a 64-bit sum and pushed through every vector of recurrences; the
//   recurrences of different filters are independent, so they run side by
//   side in the processor's pipelines and four or eight filters cost about
//   what one filter costs alone. At the end a zero sample is pushed through
//   and the filter's energy 2 (v3^2 + v2^2 - fac v2 v3) is formed, as
//   spandsp's goertzel_result() does.
//
// Thread-safety: immutable once built; Analyse() may run on any number of
// threads at once.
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
  /// for the block (energies must hold Size() values). Returns the sum of the
  /// squared samples.
  int64_t Analyse(std::span<const int16_t> samples, float* energies) const;

 private:
  typedef float Lanes __attribute__((vector_size(16)));
  static constexpr int kLanes = 4;
  std::vector<Lanes> fac_;  // one vector per four filters
  size_t count_ = 0;
};

}  // namespace norvakctl
