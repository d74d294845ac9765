#!/usr/bin/env bash
# Shows that clang's lock analysis, as the clang build of the test command
# runs it (-Wthread-safety -Werror), sees the tree's annotations: the file
# beside this script must compile as it is and fail for each deliberate
# fault in it. Then checks that no code locks a std::mutex directly, which
# libstdc++ leaves unannotated and the analysis would not see.
#
#   bash tests/thread_safety/check.sh [CLANG++]
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=${1:-clang++-16}
source=tests/thread_safety/unguarded.cc
# As the top CMakeLists.txt builds with clang: libstdc++ 12's <expected>
# needs the concepts level that clang 16 does not announce.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined
  -Wall -Wextra -Wthread-safety -Werror -Isrc -fsyntax-only)
status=0

if ! out=$("$cxx" "${flags[@]}" "$source" 2>&1); then
  echo "thread-safety: $source must build without a fault:" >&2
  echo "$out" >&2
  status=1
fi
faults=$(grep -c '^#\(el\)\?if QUILLSUM_FAULT == ' "$source")
for ((fault = 1; fault <= faults; fault++)); do
  if out=$("$cxx" "${flags[@]}" -DQUILLSUM_FAULT=$fault "$source" 2>&1); then
    echo "thread-safety: fault $fault of $source built; the analysis missed it" >&2
    status=1
  elif ! grep -q '\[-Werror,-Wthread-safety' <<<"$out"; then
    echo "thread-safety: fault $fault of $source failed for another reason:" >&2
    echo "$out" >&2
    status=1
  fi
done

# Only common/mutex.h wraps the standard library's lock.
direct=$(grep -rnE 'std::(mutex|timed_mutex|recursive_mutex|shared_mutex|lock_guard|unique_lock|scoped_lock|shared_lock)\b' \
  src tests fuzz --include='*.[ch]*' | grep -v '^src/common/mutex.h:' |
  grep -vE '^[^:]+:[0-9]+:\s*//' || true)
if [[ -n $direct ]]; then
  echo "thread-safety: a lock the analysis cannot see (use common/mutex.h):" >&2
  echo "$direct" >&2
  status=1
fi

if ((status == 0)); then
  echo "thread-safety: $faults deliberate faults fail the analysis; every lock is annotated"
fi
exit $status
