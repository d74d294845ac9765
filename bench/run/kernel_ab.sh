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
source "$(dirname "$0")/../lib.sh"
rounds=${1:-5}
big_mib=${2:-1024}

bench_build "$bench_dir-openssl" 4 -DQUILLSUM_DIGEST_KERNEL=OFF quillsum quillsum-stand-in
openssl_bin=$bin
# Last, so that the stand-in is the kernel build's.
bench_build "$bench_dir" 4 -DQUILLSUM_DIGEST_KERNEL=ON quillsum quillsum-stand-in
kernel_bin=$bin

scratch_start kernel-ab 2>/dev/null
bench_ab_files "$big_mib"
scratch_standin "$work/manifest.json" ak sk

# One run of binary $1 over row set $2 with $3 workers; prints MB/s and
# peak RSS (KiB).
run_once() {
  local bin=$1 set=$2 workers=$3 rows bytes start end
  ab_load_rows "$set"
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

echo "machine: $(nproc) cores, $(cpu_model)"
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
