#!/usr/bin/env bash
# Installs the build dependencies, builds PrjPelmora and starts it on the
# simulated boards. Where there is no display to show its window on (neither
# DISPLAY nor WAYLAND_DISPLAY set, and no QT_QPA_PLATFORM chosen), it builds,
# says so in one line on standard error, naming the ways to run it without a
# desktop and their packages, and ends with exit status 1.
set -euo pipefail
# JOBS: how many compile (and test) jobs run at once; default: every core.
jobs=${JOBS:-$(nproc)}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh packages.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=OFF -DPELMORA_BENCHMARKS=OFF
cmake --build build --parallel "$jobs"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
  echo "start.sh: built build/bin/PrjPelmora, but there is no display to show its window on (DISPLAY and" \
       "WAYLAND_DISPLAY are not set): run it from a desktop's terminal, or without a desktop as README.md," \
       "\"Without a desktop\", says: with QT_QPA_PLATFORM=vnc and a VNC viewer (package qt6-qpa-plugins), or on" \
       "Xvfb with xdotool pressing \"Inicia Norvak\" (packages xvfb and xdotool)" >&2
  exit 1
fi
exec build/bin/PrjPelmora
