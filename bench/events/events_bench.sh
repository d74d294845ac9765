#!/usr/bin/env bash
# What the tool's event stream costs a run: ROWS rows (default 3000) of a
# small file each, so that the per-row work an event adds weighs as much as
# it ever can, WORKERS workers (default 8), against the stand-in and a
# throwaway MariaDB on loopback. Each round runs, one right after another,
#   alone       the tool with no channel (the reference),
#   vanished    the channel's reader gone after the hello (every event
#               refused),
#   stalled     a reader that never reads (the socket fills, then events
#               are dropped),
#   supervised  quillsum-supervise with its metrics file,
#   compared    with QUILLSUM_BENCH_OTHER_SUPERVISE=PATH only: that
#               supervisor binary (another build's, say) over the same tool,
#               to tell the supervisor's own cost from the channel's,
# and the digests are cleared before each. ROUNDS rounds (default 5); the
# medians and each run's ratio to the alone run of its round are printed.
# Usage: bench/events/events_bench.sh [rows] [workers] [rounds]
# The binaries are a Release build in build/bench, or in
# $QUILLSUM_BENCH_BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
rows=${1:-3000}
workers=${2:-8}
rounds=${3:-5}

bench_build "$bench_dir" "$(nproc)" \
  quillsum quillsum-supervise quillsum-stand-in channel_peer
peer=$build/bench/events/channel_peer

scratch_start events-bench >/dev/null
owner=1817807339049136130
bench_small_files "$rows" "$owner"

tool_args=(--api_url "$api" --mysql_url "127.0.0.1:$db_port"
  --workers "$workers" --owner_id "$owner")
modes=(alone vanished stalled supervised)
other=${QUILLSUM_BENCH_OTHER_SUPERVISE:-}
[[ -n $other ]] && modes+=(compared)
declare -A seconds
for round in $(seq 1 "$rounds"); do
  for mode in "${modes[@]}"; do
    sql -e "UPDATE t_firmware SET file_md5 = NULL, file_sha1 = NULL,
      file_sha256 = NULL, file_sha512 = NULL"
    case $mode in
      alone) cmd=("$bin" "${tool_args[@]}") ;;
      vanished) cmd=("$peer" vanish - -- "$bin" "${tool_args[@]}") ;;
      stalled) cmd=("$peer" stall - -- "$bin" "${tool_args[@]}") ;;
      supervised) cmd=("$supervise" --tool "$bin" --metrics_file
        "$work/run/q.prom" -- "${tool_args[@]}") ;;
      compared) cmd=("$other" --tool "$bin" --metrics_file
        "$work/run/q.prom" -- "${tool_args[@]}") ;;
    esac
    start=$(date +%s%N)
    (cd "$work/run" && EXTERNAL_ACCESS_KEY=bench-access \
      EXTERNAL_SECRET_KEY=bench-secret with_db_account "${cmd[@]}") \
      2>"$work/$mode.log"
    end=$(date +%s%N)
    updated=$(grep -c ' 完成 id=' "$work/$mode.log" || true)
    if [[ $updated != "$rows" ]]; then
      echo "events-bench: $mode updated $updated of $rows rows" >&2
      exit 1
    fi
    seconds[$mode,$round]=$(((end - start) / 1000000))
  done
done

printf '%-11s %10s %16s\n' run "median ms" "median ratio"
for mode in "${modes[@]}"; do
  ms=$(for r in $(seq 1 "$rounds"); do echo "${seconds[$mode,$r]}"; done | median)
  ratio=$(for r in $(seq 1 "$rounds"); do
    awk -v a="${seconds[$mode,$r]}" -v b="${seconds[alone,$r]}" \
      'BEGIN {printf "%.3f\n", a / b}'
  done | median)
  printf '%-11s %10.0f %16s\n' "$mode" "$ms" "$ratio"
done
