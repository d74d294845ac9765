#!/usr/bin/env bash
# Builds the optimised binaries into build/release, installing first what
# building needs and is missing (compiler, CMake, the -dev libraries only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" "$@"
