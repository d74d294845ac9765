#!/usr/bin/env bash
# Whole runs of the tool with the four-digest kernel against the same tool
# built with -DQUILLSUM_DIGEST_KERNEL=OFF (OpenSSL's four passes), the two
# binaries alternating run by run, against a throwaway MariaDB and the
# platform stand-in on loopback (plain HTTP, contents generated from seeds):
#   1. one file of BIG_MiB (default 1024) in one whole-file request, one
#      worker;
#   2. 32 files of 32 MiB in 4 MiB chunks, with 1, 4 and 8 workers.
# Each case runs ROUNDS times per binary (default 5); each round runs the two
# back to back, in alternating order. Prints every run's seconds, MB/s and
# peak RSS, then per case the median and range of the round ratios
# (kernel MB/s over OpenSSL MB/s).
# Usage: bench/run/kernel_ab.sh [rounds] [big_MiB]
# Release builds (-O3, as packaged) in build/bench and build/bench-openssl,
# or in $QUILLSUM_BENCH_BUILD_DIR and that folder with -openssl appended.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
rounds=${1:-5}
big_mib=${2:-1024}

bash scripts/setup.sh test
build=${QUILLSUM_BENCH_BUILD_DIR:-build/bench}
for variant in on off; do
  dir=$build
  [[ $variant == off ]] && dir=$build-openssl
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DQUILLSUM_STAND_IN=ON -DQUILLSUM_DIGEST_KERNEL="${variant^^}" >/dev/null
  cmake --build "$dir" -j 4 --target quillsum quillsum-stand-in >/dev/null
done
kernel_bin=$(cd "$build" && pwd)/src/main/quillsum
openssl_bin=$(cd "$build-openssl" && pwd)/src/main/quillsum
standin=$(cd "$build" && pwd)/src/stand_in/quillsum-stand-in

source scripts/scratch-env.sh
scratch_start kernel-ab 2>/dev/null

owner=7
medium=32
medium_size=$((32 << 20))
big_size=$((big_mib << 20))
{
  printf '{"files":['
  printf '{"id":"g1","bucket":"b","zone":"z","path":"/g","name":"g1","key":"kg1","chunk_size":%d,"content":{"seed":99,"size":%d}}' \
    "$big_size" "$big_size"
  for i in $(seq 1 "$medium"); do
    printf ',{"id":"m%d","bucket":"b","zone":"z","path":"/m","name":"m%d","key":"km%d","chunk_size":%d,"content":{"seed":%d,"size":%d}}' \
      "$i" "$i" "$i" $((4 << 20)) "$i" "$medium_size"
  done
  printf ']}'
} >"$work/manifest.json"
scratch_standin "$work/manifest.json" ak sk
sql <sql/t_firmware.sql

load_rows() {
  sql -N -B -e "DELETE FROM t_firmware"
  if [[ $1 == big ]]; then
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      VALUES (1, $owner, 'z', 'b', '/g', 'g1', 'kg1', '2026-01-01 00:00:00')"
  else
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      SELECT seq, $owner, 'z', 'b', '/m', CONCAT('m', seq), CONCAT('km', seq),
      '2026-01-01 00:00:00' FROM seq_1_to_$medium"
  fi
}

# One run of binary $1 over row set $2 with $3 workers; prints MB/s and
# peak RSS (KiB).
run_once() {
  local bin=$1 set=$2 workers=$3 rows bytes start end
  load_rows "$set"
  if [[ $set == big ]]; then rows=1 bytes=$big_size; else rows=$medium bytes=$((medium * medium_size)); fi
  start=$(date +%s%N)
  (cd "$work" && EXTERNAL_ACCESS_KEY=ak EXTERNAL_SECRET_KEY=sk with_db_account \
    /usr/bin/time -f '%M' -o "$work/rss" "$bin" --api_url "$api" \
    --mysql_url "127.0.0.1:$db_port" --owner_id "$owner" \
    --workers "$workers" 2>"$work/log")
  end=$(date +%s%N)
  grep -q "已更新=$rows 失败=0" "$work/log" || { echo "run failed:" >&2; tail -3 "$work/log" >&2; exit 1; }
  awk "BEGIN{printf \"%.0f\", $bytes/(($end-$start)/1e9)/1e6}"
  printf ' %s\n' "$(<"$work/rss")"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
printf '%-22s %-6s %-12s %-12s %-7s %-14s %s\n' case round kernel-MB/s openssl-MB/s ratio kernel-RSS-KiB openssl-RSS-KiB
for run_case in "big 1" "medium 1" "medium 4" "medium 8"; do
  read -r set workers <<<"$run_case"
  label="$set-${workers}w"
  [[ $set == big ]] && label="${big_mib}MiB-1w"
  [[ $set == medium ]] && label="32x32MiB-${workers}w"
  ratios=()
  for r in $(seq 1 "$rounds"); do
    if ((r % 2 == 1)); then
      kout=$(run_once "$kernel_bin" "$set" "$workers")
      oout=$(run_once "$openssl_bin" "$set" "$workers")
    else
      oout=$(run_once "$openssl_bin" "$set" "$workers")
      kout=$(run_once "$kernel_bin" "$set" "$workers")
    fi
    read -r k krss <<<"$kout"
    read -r o orss <<<"$oout"
    ratio=$(awk "BEGIN{printf \"%.2f\", $k/$o}")
    ratios+=("$ratio")
    printf '%-22s %-6s %-12s %-12s %-7s %-14s %s\n' "$label" "$r" "$k" "$o" "$ratio" "$krss" "$orss"
  done
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  printf '%s: ratio median %s, range %s-%s\n' "$label" \
    "$(awk '{a[NR]=$1} END{print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}' <<<"$sorted")" \
    "$(head -1 <<<"$sorted")" "$(tail -1 <<<"$sorted")"
done
