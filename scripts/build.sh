#!/usr/bin/env bash
# Builds the optimised tool and the platform stand-in into build/release,
# installing first what building needs and is missing (compiler, CMake, the
# -dev libraries only).
# Two builds at once (two demos, say) take turns: the lock is on this script
# itself, so it leaves no file behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
exec 9<scripts/build.sh
flock 9
# The tool and the platform stand-in need no test packages; the benchmarks
# do, so they ask for the tests with QUILLSUM_BUILD_TESTING=ON after
# installing the test group.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING="${QUILLSUM_BUILD_TESTING:-OFF}" -DQUILLSUM_STAND_IN=ON \
  >/dev/null
cmake --build build/release -j "$(nproc)" "$@"
