#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang-16, ASan + UBSan, in
# build/fuzz or $QUILLSUM_FUZZ_BUILD_DIR) and runs each one for SECONDS
# (default 60), starting from a scratch copy of its seed corpus in
# fuzz/corpus/<target>/. Fails on the first crash, failed property, leak,
# out-of-memory or slow input, and keeps that input in the build folder's
# artifacts/. Prints each target's name and its number of runs.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

# Installs what is missing when run as root; otherwise only reports it, and
# the build below says whether what is present is enough.
bash scripts/setup.sh test ||
  echo "fuzz: scripts/setup.sh test failed; going on with what is installed" >&2
for tool in clang-16 clang++-16; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing; run bash scripts/setup.sh test as root" >&2
    exit 1
  fi
done

build=${QUILLSUM_FUZZ_BUILD_DIR:-build/fuzz}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQUILLSUM_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillsum-fuzz.XXXXXX")
fuzzer=""
cleanup() {
  if [[ -n $fuzzer ]]; then
    kill "$fuzzer" 2>/dev/null || true
    wait "$fuzzer" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

artifacts=$build/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for source in fuzz/*_fuzz.cc; do
  target=$(basename "$source" .cc)
  corpus=$scratch/$target
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log=$scratch/$target.log
  # The fuzzer runs in the background so that an interrupt reaches the
  # trap at once, and the trap can stop it.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$corpus" >"$log" 2>&1 &
  fuzzer=$!
  status=0
  wait "$fuzzer" || status=$?
  fuzzer=""
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if ((status != 0)) || [[ -z $runs ]]; then
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed (status $status); the input is kept in $artifacts/" >&2
    exit 1
  fi
  echo "$target: $runs runs in ${seconds} s"
done
echo "all fuzz targets ran clean"
