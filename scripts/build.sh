#!/usr/bin/env bash
# Builds the optimised binaries into build/release, installing first what
# building needs and is missing (compiler, CMake, the -dev libraries only).
# Two builds at once (two demos, say) take turns: the lock is on this script
# itself, so it leaves no file behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
exec 9<scripts/build.sh
flock 9
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" "$@"
