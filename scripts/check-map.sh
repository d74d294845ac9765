#!/usr/bin/env bash
# Checks that the module map in docs/architecture.md is CMake's target
# graph of the tree (scripts/check-map.py): a dependency added in a
# CMakeLists.txt fails it until the map shows it. Configures (only) a build
# folder for it, build/layers/tree or $QUILLSUM_LAYERS_BUILD_DIR/tree.
#
# Usage: scripts/check-map.sh           check; status 1 when they differ
#        scripts/check-map.sh --write   redraw the map from the graph
set -euo pipefail
cd "$(dirname "$0")/.."

out=${QUILLSUM_LAYERS_BUILD_DIR:-build/layers}
source scripts/cmake-graph.sh
cmake_graph "$out/tree" -DQUILLSUM_BENCH=ON
exec python3 scripts/check-map.py "$out/tree" "$@"
