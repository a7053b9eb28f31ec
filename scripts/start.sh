#!/usr/bin/env bash
# Installs the build dependencies, builds PrjPelmora and starts it on the
# simulated boards.
set -euo pipefail
# JOBS: how many compile (and test) jobs run at once; default: every core.
jobs=${JOBS:-$(nproc)}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh packages.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=OFF -DPELMORA_BENCHMARKS=OFF
cmake --build build --parallel "$jobs"
exec build/bin/PrjPelmora
