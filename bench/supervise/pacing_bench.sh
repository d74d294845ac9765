#!/usr/bin/env bash
# How close the supervisor's caps hold a run to the cap, and what pacing
# costs while nothing is in force. Throwaway MariaDB and stand-in on
# loopback, removed at the end; the tool runs under quillsum-supervise.
#   1. rows: tiny files, WORKERS workers. For each of 10 %, 50 % and 90 %:
#      an unpaced run sizes the capped run (rows for SECONDS seconds at the
#      cap), an unpaced run over those very rows gives the reference rate
#      R right before it, then --max_rows_per_second at that share of R;
#      achieved rows/s over the whole run against the cap.
#   2. bytes: files of FILE_MiB MiB (8 MiB chunks), BYTE_WORKERS workers,
#      --max_bytes_per_second, as for rows.
#   3. pacing off: supervised without pacing options against supervised
#      with a pause file that never exists (the tool paced, nothing in
#      force), ROUNDS rounds alternating, over the tiny files and the large
#      ones; the median of each and their ratio.
# Usage: bench/supervise/pacing_bench.sh [seconds=32] [workers=4]
#          [byte_workers=2] [file_MiB=64] [rounds=5]
# seconds 0 leaves out 1 and 2; rounds 0 leaves out 3.
# The binaries are a Release build in build/bench, or in
# $QUILLSUM_BENCH_BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
seconds=${1:-32}
workers=${2:-4}
byte_workers=${3:-2}
file_mib=${4:-64}
rounds=${5:-5}

bench_build "$bench_dir" "$(nproc)" quillsum quillsum-supervise quillsum-stand-in

scratch_start pacing-bench >/dev/null
owner=7
mkdir -p "$work/run"
tiny_max=200000
large_max=2000
file_bytes=$((file_mib << 20))
# Tiny files t1.. and large ones l1..; the stand-in makes their bytes from
# a seed, so none is held anywhere.
{
  printf '{"files":['
  seeded_files t "$tiny_max" 100
  printf ','
  seeded_files l "$large_max" "$file_bytes" 8388608
  printf ']}'
} >"$work/manifest.json"
sql <sql/t_firmware.sql
scratch_standin "$work/manifest.json" ak sk

# load_rows tiny|large N: the table holds N rows of that set, none hashed.
load_rows() {
  local prefix=${1:0:1}
  # TRUNCATE, not DELETE: the purge of the rows a DELETE leaves would run
  # in the server's background during the next run and slow it.
  sql -N -B -e "TRUNCATE TABLE t_firmware;
    INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
    SELECT seq, $owner, 'z', 'b', '/$prefix', CONCAT('$prefix', seq),
      CONCAT('k$prefix', seq), '2026-01-01 00:00:00' FROM seq_1_to_$2"
}

# run_supervised WORKERS [supervisor options...]: one run; prints its
# seconds. The run must write every row.
run_supervised() {
  local w=$1
  shift
  local start end
  start=$(date +%s%N)
  (cd "$work/run" && EXTERNAL_ACCESS_KEY=ak EXTERNAL_SECRET_KEY=sk \
    with_db_account "$supervise" --tool "$bin" "$@" -- \
    --api_url "$api" --mysql_url "127.0.0.1:$db_port" --owner_id "$owner" \
    --workers "$w" --batch_size 1000) 2>"$work/log"
  end=$(date +%s%N)
  grep -q " 失败=0 跳过=0" "$work/log" || {
    echo "run failed:" >&2
    tail -3 "$work/log" >&2
    exit 1
  }
  awk "BEGIN{printf \"%.3f\", ($end-$start)/1e9}"
}

div() { awk "BEGIN{printf \"%.${3:-0}f\", $1/$2}"; }
echo "machine: $(nproc) cores, $(cpu_model)"

# cap_table tiny|large WORKERS UNIT OPTION PER_ROW PROBE_ROWS: for each
# share, the unpaced rate is taken right before its run (this machine's
# rate drifts with its neighbours' load), first over PROBE_ROWS rows to
# size the run, then over the very rows the capped run gets: the reference.
cap_table() {
  local set=$1 w=$2 unit=$3 option=$4 per_row=$5 probe_rows=$6
  printf '%-6s %-15s %-13s %-13s %-8s %-7s %s\n' share "unpaced $unit/s" "cap" achieved seconds ratio rows
  local share secs rate cap rows achieved
  for share in 10 50 90; do
    load_rows "$set" "$probe_rows"
    secs=$(run_supervised "$w")
    rate=$(div "$((probe_rows * per_row))" "$secs")
    # Rows for `seconds` seconds at the cap, and at least two.
    rows=$(awk "BEGIN{r=int($rate*$share/100*$seconds/$per_row)+1; print (r<2)?2:r}")
    load_rows "$set" "$rows"
    secs=$(run_supervised "$w")
    rate=$(div "$((rows * per_row))" "$secs")
    cap=$(div "$((rate * share))" 100)
    load_rows "$set" "$rows"
    secs=$(run_supervised "$w" "--$option=$cap")
    achieved=$(div "$((rows * per_row))" "$secs")
    printf '%-6s %-15s %-13s %-13s %-8s %-7s %s\n' "$share%" "$rate" "$cap" "$achieved" "$secs" \
      "$(div "$achieved" "$cap" 3)" "$rows"
  done
}

if ((seconds > 0)); then
  echo
  echo "1. rows per second, $workers workers, tiny files (100 bytes)"
  cap_table tiny "$workers" rows max_rows_per_second 1 10000

  echo
  echo "2. bytes per second, $byte_workers workers, files of $file_mib MiB"
  cap_table large "$byte_workers" bytes max_bytes_per_second "$file_bytes" 24
fi

echo
echo "3. pacing off: $rounds rounds alternating, median seconds"
for set in tiny large; do
  [[ $rounds -gt 0 ]] || break
  n=20000 w=$workers
  [[ $set == large ]] && n=24 w=$byte_workers
  plain=() paced=()
  for r in $(seq 1 "$rounds"); do
    # Each arm first in every other round, so that a drift of the machine's
    # speed falls on both alike.
    for arm in $(((r % 2) ? 0 : 1)) $(((r % 2) ? 1 : 0)); do
      load_rows "$set" "$n"
      if ((arm == 0)); then
        plain+=("$(run_supervised "$w")")
      else
        paced+=("$(run_supervised "$w" --pause_file "$work/never-there")")
      fi
    done
  done
  mp=$(median "${plain[@]}")
  mq=$(median "${paced[@]}")
  printf '%-6s %-5s rows, no pacing %ss (%s), paced with nothing in force %ss (%s), ratio %s\n' \
    "$set" "$n" "$mp" "${plain[*]}" "$mq" "${paced[*]}" "$(div "$mq" "$mp" 3)"
done
