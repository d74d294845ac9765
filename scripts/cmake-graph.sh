# Sourced by scripts/check-layers.sh and scripts/check-map.sh.
# cmake_graph DIR [CMAKE ARGS...] configures (only) the tree in DIR with the
# compile commands, the target graph (DIR/layers.dot) and the file API's
# code model, which scripts/cmake_graph.py reads.
cmake_graph() {
  local dir=$1 log
  shift
  mkdir -p "$dir/.cmake/api/v1/query"
  : >"$dir/.cmake/api/v1/query/codemodel-v2"
  if ! log=$(cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    --graphviz="$dir/layers.dot" "$@" 2>&1); then
    echo "configuring $dir failed:" >&2
    echo "$log" >&2
    return 1
  fi
}
