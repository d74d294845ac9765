#!/usr/bin/env bash
# Whole runs of the tool as built here against other builds of it (the
# binary before the digests were spread over idle cores, say), the binaries
# taking turns run by run, against a throwaway MariaDB and the platform
# stand-in on loopback, over plain HTTP and over HTTPS:
#   1. one file of BIG_MiB (default 1024) in one whole-file request, one
#      worker, with OpenSSL's SHA-512 alone in memory (openssl speed, the
#      same library) measured right before each round;
#   2. 32 files of 32 MiB in 4 MiB chunks with 1 and 2 workers and with as
#      many workers as this process may use cores.
# Each case runs ROUNDS times per binary (default 5), the order rotating
# from round to round. Prints every run's MB/s, CPU seconds per GB (user +
# system), peak RSS and the load average just before it, then per case and
# binary the medians and the median ratio to the first binary named.
# Usage: bench/run/split_ab.sh ROUNDS BIG_MiB LABEL=BINARY...
# The build here is a Release build (-O3, as packaged) in build/bench (or
# $QUILLSUM_BENCH_BUILD_DIR), run as "new"; name at least one more binary.
# HTTPS runs use a self-signed certificate made in the scratch folder, and
# the tool's --insecure switch, for every binary alike.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
rounds=${1:-5}
big_mib=${2:-1024}
shift 2 || set --
(($# >= 1)) || {
  echo "usage: bench/run/split_ab.sh ROUNDS BIG_MiB LABEL=BINARY..." >&2
  exit 2
}

bench_build "$bench_dir" 4 quillsum quillsum-stand-in
labels=(new)
bins=("$bin")
for arg in "$@"; do
  labels+=("${arg%%=*}")
  bins+=("$(realpath "${arg#*=}")")
done
cores=$(nproc)

scratch_start split-ab 2>/dev/null
bench_ab_files "$big_mib"

# One stand-in at a time: plain HTTP first, then HTTPS with its own
# certificate.
start_standin() {
  end_spawned standin_pid
  rm -f "$work/standin.port"
  if [[ $1 == https ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
      -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
    local args=(--manifest "$work/manifest.json" --listen 127.0.0.1:0
      --port-file "$work/standin.port" --access-key ak --secret-key sk
      --tls-cert "$work/tls.crt" --tls-key "$work/tls.key")
    spawn standin_pid "$standin" "${args[@]}" 2>"$work/standin.log"
    local i
    for i in $(seq 200); do
      [[ -s $work/standin.port ]] && break
      sleep 0.05
    done
    api=https://127.0.0.1:$(cat "$work/standin.port")
  else
    scratch_standin "$work/manifest.json" ak sk
  fi
}

# One run of binary $1 over row set $2 with $3 workers; prints MB/s, CPU
# seconds per GB, peak RSS (KiB) and the 1-minute load average before it.
run_once() {
  local bin=$1 set=$2 workers=$3 rows bytes start end load extra=()
  ab_load_rows "$set"
  [[ $api == https* ]] && extra=(--insecure)
  if [[ $set == big ]]; then rows=1 bytes=$big_size; else rows=$medium bytes=$((medium * medium_size)); fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s%N)
  (cd "$work" && EXTERNAL_ACCESS_KEY=ak EXTERNAL_SECRET_KEY=sk with_db_account \
    /usr/bin/time -f '%U %S %M' -o "$work/time" "$bin" --api_url "$api" \
    --mysql_url "127.0.0.1:$db_port" --owner_id "$owner" \
    --workers "$workers" "${extra[@]}" 2>"$work/log")
  end=$(date +%s%N)
  grep -q "已更新=$rows 失败=0" "$work/log" || { echo "run failed:" >&2; tail -3 "$work/log" >&2; exit 1; }
  read -r user sys rss <"$work/time"
  awk -v b="$bytes" -v ns="$((end - start))" -v u="$user" -v s="$sys" \
    -v r="$rss" -v l="$load" \
    'BEGIN{printf "%.0f %.2f %d %s\n", b/(ns/1e9)/1e6, (u+s)/(b/1e9), r, l}'
}

sha512_alone() {
  openssl speed -evp sha512 -bytes 65536 -seconds 1 2>/dev/null |
    awk '$1 == "sha512" {sub(/k$/, "", $2); printf "%.0f", $2/1000}'
}

echo "machine: $cores cores, $(cpu_model); $(uptime)"
echo "binaries: ${labels[*]}"
printf '%-24s %-6s %-8s %-8s %-9s %-9s %-6s %s\n' case round binary MB/s CPU-s/GB RSS-KiB load sha512-MB/s
n=${#bins[@]}
for scheme in http https; do
  start_standin "$scheme"
  for run_case in "big 1" "medium 1" "medium 2" "medium $cores"; do
    read -r set workers <<<"$run_case"
    label="$scheme-32x32MiB-${workers}w"
    [[ $set == big ]] && label="$scheme-${big_mib}MiB-1w"
    declare -A rate=() cpu=()
    for r in $(seq 1 "$rounds"); do
      ref=-
      [[ $set == big ]] && ref=$(sha512_alone)
      for k in $(seq 0 $((n - 1))); do
        i=$(((k + r) % n))
        read -r mbs cpugb rss load <<<"$(run_once "${bins[$i]}" "$set" "$workers")"
        rate[$i]+="$mbs "
        cpu[$i]+="$cpugb "
        printf '%-24s %-6s %-8s %-8s %-9s %-9s %-6s %s\n' "$label" "$r" "${labels[$i]}" "$mbs" "$cpugb" "$rss" "$load" "$ref"
      done
    done
    base_rate=$(tr ' ' '\n' <<<"${rate[1]}" | grep . | median)
    base_cpu=$(tr ' ' '\n' <<<"${cpu[1]}" | grep . | median)
    for i in $(seq 0 $((n - 1))); do
      m=$(tr ' ' '\n' <<<"${rate[$i]}" | grep . | median)
      c=$(tr ' ' '\n' <<<"${cpu[$i]}" | grep . | median)
      printf '%s %s: median %s MB/s (%s of %s), %s CPU-s/GB (%s of %s)\n' \
        "$label" "${labels[$i]}" "$m" \
        "$(awk -v a="$m" -v b="$base_rate" 'BEGIN{printf "%.2f", a/b}')" "${labels[1]}" \
        "$c" "$(awk -v a="$c" -v b="$base_cpu" 'BEGIN{printf "%.2f", a/b}')" "${labels[1]}"
    done
    unset rate cpu
  done
done
