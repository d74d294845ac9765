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
cd "$(dirname "$0")/../.."
repo=$(pwd)
rows=${1:-100}
workers=${2:-4}

bash scripts/setup.sh test
build=${QUILLSUM_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DQUILLSUM_STAND_IN=ON >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target quillsum quillsum-supervise quillsum-stand-in >/dev/null
build=$(cd "$build" && pwd)
bin=$build/src/main/quillsum
supervise=$build/src/supervise/quillsum-supervise
standin=$build/src/stand_in/quillsum-stand-in

source scripts/scratch-env.sh
scratch_start breaker-bench >/dev/null
owner=1817807339049136130
mkdir -p "$work/run"
printf 'firmware' >"$work/content"
manifest='{"files":['
values=()
for i in $(seq 1 "$rows"); do
  [[ $i -gt 1 ]] && manifest+=','
  manifest+="{\"id\":\"$i\",\"bucket\":\"b\",\"zone\":\"z\",\"path\":\"/p\",\"name\":\"$i.bin\",\"key\":\"k$i\",\"content\":{\"file\":\"$work/content\"}}"
  values+=("($i, $owner, 'z', '/b', '/p', '$i.bin', 'k$i', '2026-01-02 03:04:05')")
done
printf '%s]}' "$manifest" >"$work/manifest.json"
sql <sql/t_firmware.sql
sql -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
  file_path, file_name, file_key, modify_time) VALUES $(IFS=,; echo "${values[*]}")"
scratch_standin "$work/manifest.json" bench-access bench-secret "$owner"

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
