#!/usr/bin/env bash
# Installs what is missing, checks that each C library stays in its layer
# (scripts/check-layers.sh), that the map's module graph is CMake's
# (scripts/check-map.sh), that each message has its one row in the guide
# (tests/docs/message_table.pl) and that the alert table of the guide
# holds (tests/docs/alert_rules.sh), then builds and checks:
#   release  a Release build (-O3, as packaged); every test, and the
#            benchmarks compiled (not run)
#   clang    the tool, its tests and the benchmarks built with clang-16
#            (against libstdc++), whose -Wthread-safety checks every lock
#            annotation (common/thread_annotations.h); built, not run
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer; every test
#   tsan     ThreadSanitizer; every test, since every test binary starts
#            threads of its own and the end-to-end tests run the tool itself,
#            built with ThreadSanitizer, with several workers
#   no-kernel  the digest and download tests built without the four-digest
#            kernel (QUILLSUM_DIGEST_KERNEL=OFF, OpenSSL alone)
#   package  the tool alone (BUILD_TESTING=OFF) configured so that GoogleTest
#            cannot be found, packaged and checked by scripts/check-package.sh
#            (lintian; the guide's rehearsal and recipes, run with the
#            packaged files; the monitoring, with Debian's node_exporter,
#            Pushgateway and Prometheus started on loopback, each live row
#            of the guide's alert table played for real)
#   fuzz     clang-16 with libFuzzer; each fuzz target for 10 s
# Warnings are errors in all of these builds, unlike in a user's build.
# The build folders are under build/test (or $QUILLSUM_TEST_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

# Before any build, as it takes a moment: each C library in its layer, and
# the module map of docs/architecture.md drawn from CMake's target graph.
bash scripts/check-layers.sh
bash scripts/check-map.sh

# Every message text in the code has its row in the guide's message table.
perl tests/docs/message_table.pl

# The alert rules fire as the guide's alert table says, row by row.
bash tests/docs/alert_rules.sh

out=${QUILLSUM_TEST_BUILD_DIR:-build/test}

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
check() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" "$@"
}

build "$out/release" -DCMAKE_BUILD_TYPE=Release -DQUILLSUM_BENCH=ON
check "$out/release"

# The lock analysis sees the annotations (a deliberate fault fails it), then
# the whole tree passes it.
bash tests/thread_safety/check.sh clang++-16
build "$out/clang" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQUILLSUM_BENCH=ON

build "$out/asan" -DQUILLSUM_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  check "$out/asan"

build "$out/tsan" -DQUILLSUM_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  check "$out/tsan"

# The digests as a build without the kernel computes them (a processor
# other than x86-64 gets this build).
cmake -S . -B "$out/no-kernel" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUILLSUM_DIGEST_KERNEL=OFF >/dev/null
cmake --build "$out/no-kernel" -j "$jobs" --target digest_test download_test
check "$out/no-kernel" -R '^(digest_test|download_test)$'

# package.sh configures this folder again for the package; what is set here
# stays in its cache.
cmake -S . -B "$out/package" -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  >/dev/null
bash scripts/check-package.sh "$out/package"

# The demo and the throwaway server leave the host as they found it (the
# demo builds build/release as a user would).
bash tests/host/host_safety.sh

# Every fuzz target briefly, so that each keeps building and running clean.
QUILLSUM_FUZZ_BUILD_DIR="$out/fuzz" bash scripts/fuzz.sh 10

echo "all tests passed (release, clang thread-safety, address+undefined, thread, no-kernel, package, host safety, fuzz)"
