#!/usr/bin/env bash
# What the breaker saves on a hopeless run: ROWS rows (default 100) whose
# files the platform stand-in has, a wrong secret key, WORKERS workers
# (default 4). The tool runs alone, then under quillsum-supervise with its
# defaults; for each the time, the status, the requests the stand-in
# rejected and the summary line. Throwaway MariaDB and stand-in on loopback,
# removed at the end.
# Usage: bench/supervise/breaker_bench.sh [rows] [workers]
# The binaries are a Release build in build/bench, or in
# $QUILLSUM_BENCH_BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
rows=${1:-100}
workers=${2:-4}

bench_build "$bench_dir" "$(nproc)" quillsum quillsum-supervise quillsum-stand-in

scratch_start breaker-bench >/dev/null
owner=1817807339049136130
bench_small_files "$rows" "$owner"

stat_of() { curl -s "$api/_stats" | grep -o "\"$1\":[0-9]*" | cut -d: -f2; }
tool_args=(--api_url "$api" --mysql_url "127.0.0.1:$db_port" --workers "$workers")
printf '%-12s %8s %7s %9s  %s\n' run seconds status rejected summary
for mode in alone supervised; do
  curl -s -X POST "$api/_reset" >/dev/null
  cmd=("$bin" "${tool_args[@]}")
  [[ $mode == supervised ]] && cmd=("$supervise" --tool "$bin" -- "${tool_args[@]}")
  start=$(date +%s%N)
  status=0
  (cd "$work/run" && EXTERNAL_ACCESS_KEY=bench-access \
    EXTERNAL_SECRET_KEY=not-the-key with_db_account "${cmd[@]}") \
    2>"$work/$mode.log" || status=$?
  end=$(date +%s%N)
  tenths=$(((end - start) / 100000000))
  printf '%-12s %6d.%d %7d %9d  %s\n' "$mode" $((tenths / 10)) $((tenths % 10)) "$status" \
    "$(stat_of rejected)" "$(grep ' 汇总 ' "$work/$mode.log" | cut -c21-)"
done
