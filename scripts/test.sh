#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite.
set -euo pipefail
# JOBS: how many compile (and test) jobs run at once; default: every core.
jobs=${JOBS:-$(nproc)}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh packages.txt test-packages.txt
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=ON -DPELMORA_BENCHMARKS=ON
cmake --build build-tests --parallel "$jobs"
(cd build-tests && ctest --output-on-failure --parallel "$jobs" --timeout 600)

# The parsers' libFuzzer harnesses: a second, small build with clang (no Qt),
# each harness fuzzing for a few seconds from its seed corpus.  The long
# runs are in docs/fuzzing.md.
if command -v clang++-14 >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DPELMORA_FUZZ=ON
  cmake --build build-fuzz --parallel "$jobs" --target pelmora_fuzzers
  (cd build-fuzz && ctest --output-on-failure --parallel "$jobs" --timeout 600)
else
  echo "test.sh: SKIPPED the fuzz harnesses: clang++-14 is missing (packages clang-14, libclang-rt-14-dev)" >&2
fi
