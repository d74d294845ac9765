#!/usr/bin/env bash
# Whole-run benchmarks of the built binary against a throwaway MariaDB and the
# platform stand-in on loopback:
#   1. bytes per second over many medium files with 1, 2, 4 and 8 workers, as
#      a ratio to this machine's in-memory single-thread four-digest rate
#      times min(workers, cores), both measured in this run, and as a ratio
#      to the in-memory rate of that many threads hashing at once, taken
#      right before and right after each run (the mean of the two: this
#      machine's speed drifts by several per cent within seconds); also the
#      tool's bytes per CPU second against one such thread, and the time the
#      hypervisor stole from the machine during the run;
#   2. peak resident memory of the process during each of those runs;
#   3. rows per second over many tiny files with 1, 4 and 16 workers, with
#      the connections the stand-in and the server saw;
#   4. the time from SIGINT to exit during a busy run.
# Usage: bench/run/run_bench.sh [medium_files] [medium_MiB] [tiny_files]
#          [chunk_MiB]
# The binaries are a Release build (-O3, as packaged) in build/bench, or in
# $QUILLSUM_BENCH_BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
medium=${1:-64}
medium_mib=${2:-32}
tiny=${3:-10000}
chunk_mib=${4:-8}

bench_build "$bench_dir" "$(nproc)" quillsum quillsum-stand-in digest_rate
rate_bin=$build/bench/run/digest_rate
cores=$(nproc)

scratch_start bench 2>/dev/null

owner=7
size=$((medium_mib << 20))
{
  printf '{"files":['
  seeded_files m "$medium" "$size" $((chunk_mib << 20))
  printf ','
  seeded_files t "$tiny" 100 4194304
  printf ']}'
} >"$work/manifest.json"

scratch_standin "$work/manifest.json" ak sk

sql <sql/t_firmware.sql

# Rows 1..medium point at the medium files, medium+1.. at the tiny ones; the
# owner column picks which set a run sees.
load_rows() {
  local set=$1
  sql -N -B -e "DELETE FROM t_firmware"
  if [[ $set == medium ]]; then
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      SELECT seq, $owner, 'z', 'b', '/m', CONCAT('m', seq), CONCAT('km', seq),
      '2026-01-01 00:00:00' FROM seq_1_to_$medium"
  else
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      SELECT seq, $owner, 'z', 'b', '/t', CONCAT('t', seq), CONCAT('kt', seq),
      '2026-01-01 00:00:00' FROM seq_1_to_$tiny"
  fi
}

# Becomes the tool on the throwaway setup, with the arguments given after the
# fixed ones: a signal to this (sub)shell's PID reaches the tool itself, and
# /usr/bin/time in the array timer, if set, measures the tool alone.
timer=()
exec_quillsum() {
  cd "$work"
  EXTERNAL_ACCESS_KEY=ak EXTERNAL_SECRET_KEY=sk with_db_account \
    exec "${timer[@]}" "$bin" --api_url "$api" \
    --mysql_url "127.0.0.1:$db_port" --owner_id "$owner" "$@"
}
quillsum() { (exec_quillsum "$@"); }
now_ns() { date +%s%N; }
stat_of() { curl -s "$api/_stats" | grep -o "\"$1\":[0-9]*" | head -1 | cut -d: -f2; }
server_connections() { sql -N -B -e "SHOW GLOBAL STATUS LIKE 'Connections'" | cut -f2; }

echo "machine: $cores cores, $(cpu_model)"
single=$("$rate_bin" $((2 << 30)))
echo "in-memory four-digest rate, one thread: $((single / 1000000)) MB/s"

echo
echo "1. throughput over $medium files of $medium_mib MiB (chunks of $chunk_mib MiB)"
printf '%-8s %-9s %-8s %-9s %-7s %-12s %-7s %-10s %-10s %s\n' workers seconds MB/s ceiling ratio in-memory-wT ratio cpu-ratio steal-ms peak-RSS
# The machine's stolen time (/proc/stat, all CPUs, in ms): the hypervisor
# running something else while this VM wanted the CPU. A run that lost much
# is slow for that alone; cpu-ratio, the bytes per CPU second against one
# in-memory thread's rate, does not count it.
stolen_ms() { awk '/^cpu /{print $9 * 10}' /proc/stat; }
for w in 1 2 4 8; do
  load_rows medium
  curl -s -X POST "$api/_reset" >/dev/null
  # The same digests on w threads at once, without any I/O: what the cores
  # of this machine really give in parallel, just before and after the run.
  parallel_before=$("$rate_bin" $((1 << 30)) "$w")
  stolen_before=$(stolen_ms)
  start=$(now_ns)
  (timer=(/usr/bin/time -f '%M %U %S' -o "$work/rss")
    exec_quillsum --workers "$w" 2>"$work/log")
  end=$(now_ns)
  stolen=$(($(stolen_ms) - stolen_before))
  grep -q "已更新=$medium 失败=0" "$work/log" || { echo "run failed:"; tail -3 "$work/log"; exit 1; }
  read -r rss user_s sys_s <"$work/rss"
  secs=$(awk "BEGIN{printf \"%.2f\", ($end-$start)/1e9}")
  bytes=$((medium * size))
  rate=$(awk "BEGIN{printf \"%.0f\", $bytes/(($end-$start)/1e9)}")
  par=$((w < cores ? w : cores))
  ceiling=$((single * par))
  ratio=$(awk "BEGIN{printf \"%.2f\", $rate/$ceiling}")
  parallel_after=$("$rate_bin" $((1 << 30)) "$w")
  parallel=$(((parallel_before + parallel_after) / 2))
  pratio=$(awk "BEGIN{printf \"%.2f\", $rate/$parallel}")
  cratio=$(awk "BEGIN{printf \"%.2f\", $bytes/($user_s+$sys_s)/($parallel/$w)}")
  printf '%-8s %-9s %-8s %-9s %-7s %-12s %-7s %-10s %-10s %s KiB\n' "$w" "$secs" "$((rate / 1000000))" "$((ceiling / 1000000))" "$ratio" "$((parallel / 1000000))" "$pratio" "$cratio" "$stolen" "$rss"
done

echo
echo "2. rows per second over $tiny files of 100 bytes (batch_size 100)"
printf '%-8s %-10s %-10s %-22s %s\n' workers seconds rows/s stand-in-connections server-connections
for w in 1 4 16; do
  load_rows tiny
  curl -s -X POST "$api/_reset" >/dev/null
  before=$(server_connections)
  start=$(now_ns)
  quillsum --workers "$w" 2>"$work/log"
  end=$(now_ns)
  after=$(server_connections)
  grep -q "已更新=$tiny 失败=0" "$work/log" || { echo "run failed:"; tail -3 "$work/log"; exit 1; }
  secs=$(awk "BEGIN{printf \"%.2f\", ($end-$start)/1e9}")
  rows=$(awk "BEGIN{printf \"%.0f\", $tiny/(($end-$start)/1e9)}")
  printf '%-8s %-10s %-10s %-22s %s\n' "$w" "$secs" "$rows" "$(stat_of connections)" "$((after - before - 1))"
done

echo
echo "3. SIGINT to exit during a busy 4-worker run over the medium files"
printf '%-6s %s\n' try ms
for t in 1 2 3 4 5; do
  load_rows medium
  (exec_quillsum --workers 4 2>"$work/log") &
  pid=$!
  sleep 1
  start=$(now_ns)
  if ! kill -INT "$pid" 2>/dev/null; then
    echo "the run ended within a second; give more or larger medium files"
    exit 1
  fi
  wait "$pid" || true
  end=$(now_ns)
  tail -1 "$work/log" | grep -q "停止: context canceled" || { echo "unexpected end:"; tail -2 "$work/log"; exit 1; }
  printf '%-6s %s\n' "$t" "$(((end - start) / 1000000))"
done
