#!/usr/bin/env bash
# Checks that each C library stays in its layer, so that it can be upgraded
# or swapped by changing one folder:
#   Connector/C  only in src/database/mysql/
#   libcurl      only in src/download/http/
#   OpenSSL      only in src/download/digest/; besides, in three places
#                that must not share the program's code: src/stand_in/ (a
#                separate server with its own TLS and its own signature
#                check), src/testing/ (digests computed apart from the code
#                under test, the TLS probe) and bench/ (the library's own
#                rate as the reference)
# It reads what the compiler and the linker read (scripts/check-layers.py):
# every translation unit's includes as its own compile command resolves
# them, the targets' direct links from CMake's target graph and every
# binary's link line; and the libraries' own names in every C/C++ file git
# knows. A file that breaks a rule is reported as file:line, with the chain
# of includes that reached the library.
# A chain listed in scripts/check-layers.known is a known break, reported
# by nothing until its fix lands; a listed chain that no longer occurs
# fails the check, so that the list only shrinks.
#
# Configures (only) two build folders for it, the tree with its tests and
# benchmarks, and the fuzz targets with clang: under build/layers, or
# $QUILLSUM_LAYERS_BUILD_DIR.
#
# Usage: scripts/check-layers.sh          check; status 1 on any offence
set -euo pipefail
cd "$(dirname "$0")/.."

out=${QUILLSUM_LAYERS_BUILD_DIR:-build/layers}
source scripts/cmake-graph.sh
cmake_graph "$out/tree" -DQUILLSUM_BENCH=ON
cmake_graph "$out/fuzz" -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DQUILLSUM_FUZZ=ON -DBUILD_TESTING=OFF
exec python3 scripts/check-layers.py "$out/tree" "$out/fuzz"
