#!/usr/bin/env bash
# Rows per second over tiny files when the database and the platform are a
# fixed time away, beside what the round trips alone allow. The built binary
# runs against a throwaway MariaDB and the platform stand-in on loopback,
# each reached through bench/latency/delay_proxy, which holds every chunk of
# each direction for the same time:
#   database one-way delay 0, 0.25 and 1 ms; platform one-way delay 0 and
#   2.5 ms; workers 1, 4 and 16; tiny files of 1 KiB; batch_size 100.
# For each cell it prints the measured rows/s (median of the rounds) beside
#   model = workers / (k_db * db_rtt + k_api * api_rtt + cpu)
# where rtt is twice the one-way delay, k_db and k_api are the round trips
# per row the proxies counted, and cpu is the binary's own per-row time at
# zero delay with one worker (see RESULTS.md for the exact definitions).
# Before the cells, it shows one row's statements in the server's general
# log and the requests the stand-in counted.
#
# Usage: bench/latency/latency_bench.sh [rounds=3] [seconds=5] [NAME=BINARY...]
#   rounds   runs per cell and binary
#   seconds  the run time a cell aims at: slow cells get fewer rows, fast
#            ones more (between 200 and 20,000; above 2,000 the rows cycle
#            through the 2,000 files)
#   NAME=BINARY  binaries to compare, run one after the other in every cell
#            (the order flips from round to round); default: the Release
#            build of this checkout, named "this"
# The stand-in and the proxy are the Release build in build/bench, or in
# $QUILLSUM_BENCH_BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
rounds=${1:-3}
target_secs=${2:-5}
shift $(($# < 2 ? $# : 2))

bench_build "$bench_dir" 4 quillsum quillsum-stand-in delay_proxy
proxy=$build/bench/latency/delay_proxy

names=()
bins=()
if (($# == 0)); then set -- "this=$bin"; fi
for nb in "$@"; do
  [[ $nb == *=* ]] || { echo "not NAME=BINARY: $nb" >&2; exit 2; }
  names+=("${nb%%=*}")
  bins+=("$(realpath -- "${nb#*=}")")
  [[ -x ${bins[-1]} ]] || { echo "not an executable: ${nb#*=}" >&2; exit 2; }
done

# microseconds, one way; the environment can narrow the grid for a quick look
read -r -a db_delays <<<"${LATENCY_DB_DELAYS:-0 250 1000}"
read -r -a api_delays <<<"${LATENCY_API_DELAYS:-0 2500}"
read -r -a worker_counts <<<"${LATENCY_WORKERS:-1 4 16}"
files=2000
owner=7

scratch_start latency 2>/dev/null

# The proxies end before what scratch-env started; on every path, as there.
proxies=()
latency_cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM HUP
  set +e
  spawn_settle
  local p
  for p in "${proxies[@]}"; do end_spawned "${p}_pid"; done
  (exit "$status")
  scratch_cleanup
}
trap latency_cleanup EXIT

{
  printf '{"files":['
  seeded_files t "$files" 1024 4194304
  printf ']}'
} >"$work/manifest.json"
scratch_standin "$work/manifest.json" ak sk
standin_port=${api##*:}
sql <sql/t_firmware.sql

# start_proxy NAME TARGET_PORT DELAY_US: sets NAME_port.
start_proxy() {
  local name=$1 target=$2 delay=$3 i
  proxies+=("$name")
  spawn "${name}_pid" "$proxy" --target "127.0.0.1:$target" \
    --delay-us "$delay" --port-file "$work/$name.port" \
    --stats-file "$work/$name.stats" --lifetime 7200 2>"$work/$name.log"
  for i in $(seq 200); do
    [[ -s $work/$name.port ]] && break
    sleep 0.02
  done
  [[ -s $work/$name.port ]] || { echo "proxy $name did not start" >&2; exit 1; }
  printf -v "${name}_port" '%s' "$(<"$work/$name.port")"
}
# Zero delay always: the reference runs go through those two.
for d in $(printf '%s\n' 0 "${db_delays[@]}" | sort -un); do
  start_proxy "db$d" "$db_port" "$d"
done
for d in $(printf '%s\n' 0 "${api_delays[@]}" | sort -un); do
  start_proxy "api$d" "$standin_port" "$d"
done

# The counters of proxy $1 as "key=value ..." on one line.
proxy_stats() {
  local name=$1 pid_var=${1}_pid started_var=${1}_pid_started i
  rm -f "$work/$name.stats"
  is_process "${!pid_var}" "${!started_var}" || { echo "proxy $name ended" >&2; exit 1; }
  kill -USR1 "${!pid_var}"
  for i in $(seq 500); do
    [[ -s $work/$name.stats ]] && break
    sleep 0.01
  done
  cat "$work/$name.stats"
}
field() { grep -o "$1=[0-9.]*" <<<"$2" | cut -d= -f2; }
stat_of() { curl -s "$api/_stats" | grep -o "\"$1\":[0-9]*" | head -1 | cut -d: -f2; }
now_ns() { date +%s%N; }

load_rows() {
  local n=$1
  sql -N -B -e "TRUNCATE TABLE t_firmware"
  ((n > 0)) || return 0
  sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone,
    bucket_name, file_path, file_name, file_key, modify_time)
    SELECT seq, $owner, 'z', 'b', '/t', CONCAT('t', (seq - 1) % $files + 1),
    CONCAT('kt', (seq - 1) % $files + 1), '2026-01-01 00:00:00'
    FROM seq_1_to_$n"
}

# run_once BINARY DB_DELAY API_DELAY WORKERS ROWS: loads the rows, runs the
# tool through the two proxies and sets secs, db_rt, api_rt (round trips
# the proxies counted during the run), requests, conns (the stand-in's) and
# db_late, api_late (the proxies' mean lateness in us).
run_once() {
  local bin=$1 dd=$2 ad=$3 w=$4 n=$5
  local dbn=db$dd apin=api$ad
  local dbp=${dbn}_port apip=${apin}_port
  load_rows "$n"
  curl -s -X POST "$api/_reset" >/dev/null
  local db0 api0 db1 api1 start end
  db0=$(proxy_stats "$dbn")
  api0=$(proxy_stats "$apin")
  start=$(now_ns)
  (cd "$work" && EXTERNAL_ACCESS_KEY=ak EXTERNAL_SECRET_KEY=sk with_db_account \
    exec "$bin" --api_url "http://127.0.0.1:${!apip}" \
    --mysql_url "127.0.0.1:${!dbp}" --owner_id "$owner" --workers "$w" \
    --batch_size 100 2>"$work/log") || true
  end=$(now_ns)
  db1=$(proxy_stats "$dbn")
  api1=$(proxy_stats "$apin")
  grep -q "已更新=$n 失败=0" "$work/log" ||
    { echo "run failed:"; tail -3 "$work/log"; exit 1; }
  secs=$(awk "BEGIN{printf \"%.4f\", ($end-$start)/1e9}")
  db_rt=$(($(field exchanges "$db1") - $(field exchanges "$db0")))
  api_rt=$(($(field exchanges "$api1") - $(field exchanges "$api0")))
  requests=$(stat_of requests)
  conns=$(stat_of connections)
  # Lateness of this run's writes alone, from the running sums.
  db_late=$(mean_between writes late_sum_us "$db0" "$db1")
  api_late=$(mean_between writes late_sum_us "$api0" "$api1")
  db_reply=$(mean_between replies reply_sum_us "$db0" "$db1")
  api_reply=$(mean_between replies reply_sum_us "$api0" "$api1")
}
# mean_between COUNT SUM A B: the mean in us of a proxy's running sum SUM
# over its count COUNT, between two snapshots A and B of its counters:
# replies/reply_sum_us, from a request's delivery to the server's first
# reply chunk; writes/late_sum_us, how late each write went out.
mean_between() {
  local n0 n1 s0 s1
  n0=$(field "$1" "$3")
  n1=$(field "$1" "$4")
  s0=$(field "$2" "$3")
  s1=$(field "$2" "$4")
  echo $(((n1 > n0) ? (s1 - s0) / (n1 - n0) : 0))
}

echo "machine: $(nproc) cores, $(cpu_model), load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!names[@]}"; do echo "binary ${names[i]}: ${bins[i]}"; done

echo
echo "1. what one row costs, at zero delay with one worker (5 rows)"
log=$work/db/general.log
for i in "${!names[@]}"; do
  load_rows 5
  curl -s -X POST "$api/_reset" >/dev/null
  sql -e "SET GLOBAL general_log_file = '$log'; SET GLOBAL log_output = 'FILE'; SET GLOBAL general_log = ON"
  run_once "${bins[i]}" 0 0 1 5
  sql -e "SET GLOBAL general_log = OFF"
  echo "${names[i]}: the statements of the row with id=3, on its connection:"
  # A general log line is [date time] thread-id command argument; strip the
  # time, find the thread that executed the update of id 3 and print its
  # lines from the update's Prepare to its Close stmt.
  sed -E 's/^[0-9]{6} +[0-9:]+//' "$log" | awk '
    { line[NR] = $0; thread[NR] = $1 }
    $2 == "Execute" && /UPDATE t_firmware/ && /WHERE id = 3[^0-9]/ { e = NR }
    END {
      if (!e) { print "   (no update of id 3 in the log)"; exit }
      for (s = e; s > 1 && !(thread[s] == thread[e] && line[s] ~ /Prepare.*UPDATE/); s--) {}
      for (f = e; f < NR && !(thread[f] == thread[e] && line[f] ~ /Close stmt/); f++) {}
      for (i = s; i <= f; i++) {
        if (thread[i] != thread[e]) continue
        l = line[i]; sub(/^[ \t]+/, "", l); gsub(/\t/, " ", l)
        if (length(l) > 100) l = substr(l, 1, 100) "..."
        print "   " l
      }
    }'
  echo "   in the whole run (5 rows): $(grep -ac 'Execute.*UPDATE t_firmware' "$log") updates, $(grep -ac 'Prepare' "$log") prepares, $(grep -ac 'Close stmt' "$log") closes, $(grep -ac 'Query.*START TRANSACTION' "$log") START TRANSACTION, $(grep -ac 'Query.*COMMIT' "$log") COMMIT"
  echo "   the stand-in: $requests requests over $conns connection(s)"
  rm -f "$log"
done

echo
echo "2. startup: a run with no candidate rows (seconds; database, platform one-way delay in us)"
declare -A empty empty_rt
# Zero delay first, for the reference runs, whether or not it is in the grid.
pairs=("0/0")
for ad in "${api_delays[@]}"; do
  for dd in "${db_delays[@]}"; do
    [[ $dd/$ad == 0/0 ]] || pairs+=("$dd/$ad")
  done
done
printf '%-10s' binary
printf '%-12s' "${pairs[@]}"
echo
for i in "${!names[@]}"; do
  printf '%-10s' "${names[i]}"
  for p in "${pairs[@]}"; do
    dd=${p%/*}
    ad=${p#*/}
    run_once "${bins[i]}" "$dd" "$ad" 1 0
    empty[$i,$dd,$ad]=$secs
    empty_rt[$i,$dd,$ad]=$db_rt
    printf '%-12s' "$secs"
  done
  echo
done

# Rows per cell from a quick look at the first binary: enough for about
# target_secs at four database round trips per row.
run_once "${bins[0]}" 0 0 1 500
cpu_guess=$(awk "BEGIN{print ($secs - ${empty[0,0,0]}) / 500}")
rows_for() {
  awk -v s="$1" -v w="$2" -v dd="$3" -v ad="$4" -v c="$cpu_guess" \
    'BEGIN{ per = 4 * 2 * dd / 1e6 + 2 * 2 * ad / 1e6 + c; n = s * w / per;
      n = int(n / 100 + 0.5) * 100; if (n < 200) n = 200; if (n > 20000) n = 20000;
      print n }'
}
n_ref=$(rows_for "$(awk "BEGIN{print $target_secs / 2}")" 1 0 0)

# Each run of a cell comes right after a run of the same binary at zero delay
# with one worker, which gives that run's cpu: the machine's speed drifts
# within seconds, and the model's reference must be taken beside it.
runs=$work/runs.tsv
: >"$runs"
echo
echo "3. the runs, each after its reference run at zero delay with one worker ($n_ref rows)"
echo "   db, api: one-way delay in us; rt: round trips per row the proxies counted; late: the proxies' mean lateness per write in us;"
echo "   reply: mean time from a request's delivery to the server's first reply chunk, us (each: reference run/this run)"
printf '%-8s %-5s %-5s %-3s %-3s %-6s %-8s %-7s %-9s %-6s %-6s %-7s %-5s %-9s %-9s %-9s %-9s\n' \
  binary db api w rnd rows seconds rows/s cpu-ms db-rt api-rt model ratio db-late api-late db-reply api-reply
for ad in "${api_delays[@]}"; do
  for dd in "${db_delays[@]}"; do
    for w in "${worker_counts[@]}"; do
      n=$(rows_for "$target_secs" "$w" "$dd" "$ad")
      for r in $(seq 1 "$rounds"); do
        order=("${!names[@]}")
        if ((r % 2 == 0)); then
          order=()
          for ((i = ${#names[@]} - 1; i >= 0; i--)); do order+=("$i"); done
        fi
        for i in "${order[@]}"; do
          run_once "${bins[i]}" 0 0 1 "$n_ref"
          cpu=$(awk "BEGIN{print ($secs - ${empty[$i,0,0]}) / $n_ref}")
          ref_db_late=$db_late
          ref_api_late=$api_late
          ref_db_reply=$db_reply
          ref_api_reply=$api_reply
          run_once "${bins[i]}" "$dd" "$ad" "$w" "$n"
          steady=$(awk "BEGIN{print $secs - ${empty[$i,$dd,$ad]}}")
          rate=$(awk "BEGIN{printf \"%.0f\", $n / $steady}")
          dbrt=$(awk "BEGIN{printf \"%.2f\", ($db_rt - ${empty_rt[$i,$dd,$ad]}) / $n}")
          apirt=$(awk "BEGIN{printf \"%.2f\", $api_rt / $n}")
          # The round trips per row are whole numbers; the fraction is the
          # page reads and the workers' own connections.
          model=$(awk "BEGIN{kd = int($dbrt + 0.5); ka = int($apirt + 0.5);
            printf \"%.1f\", $w / (kd * 2 * $dd / 1e6 + ka * 2 * $ad / 1e6 + $cpu)}")
          # The same with the delays the proxies really gave: the reference
          # run's lateness is in its cpu, any lateness beyond it is delay.
          # rest: what a row took beyond those delays, against cpu.
          read -r real rest < <(awk "BEGIN{kd = int($dbrt + 0.5); ka = int($apirt + 0.5);
            d = $dd + $db_late - $ref_db_late; if (d < 0) d = 0;
            a = $ad + $api_late - $ref_api_late; if (a < 0) a = 0;
            wait = kd * 2 * d / 1e6 + ka * 2 * a / 1e6;
            printf \"%.1f %.3f\\n\", $w / (wait + $cpu), ($w / $rate - wait) / $cpu}")
          printf '%-8s %-5s %-5s %-3s %-3s %-6s %-8s %-7s %-9s %-6s %-6s %-7s %-5s %-9s %-9s %-9s %-9s\n' \
            "${names[i]}" "$dd" "$ad" "$w" "$r" "$n" "$secs" "$rate" \
            "$(awk "BEGIN{printf \"%.3f\", $cpu * 1000}")" "$dbrt" "$apirt" \
            "$(printf '%.0f' "$model")" "$(awk "BEGIN{printf \"%.2f\", $rate / $model}")" \
            "$ref_db_late/$db_late" "$ref_api_late/$api_late" \
            "$ref_db_reply/$db_reply" "$ref_api_reply/$api_reply"
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
            "$i" "$dd" "$ad" "$w" "$r" "$n" "$secs" "$rate" "$cpu" "$dbrt" \
            "$apirt" "$model" "$real" "$rest" >>"$runs"
        done
      done
    done
  done
done

# The median of the numbers on standard input, and their range.
spread() {
  local v
  v=$(cat)
  printf "$1 ($1–$1)" "$(median <<<"$v")" "$(sort -g <<<"$v" | head -1)" \
    "$(sort -g <<<"$v" | tail -1)"
}
column() { # COLUMN BINARY DB API WORKERS: that column of the cell's runs
  awk -F'\t' -v c="$1" -v b="$2" -v d="$3" -v a="$4" -v w="$5" \
    '$1 == b && $2 == d && $3 == a && $4 == w {print $c}' "$runs"
}

echo
echo "4. summary: median of $rounds rounds (range)"
echo "   model = workers / (k_db * db_rtt + k_api * api_rtt + cpu), each run with its own reference cpu"
echo "   real-delay ratio: the same against the delays the proxies really gave (lateness beyond the reference run's added)"
echo "   rest/cpu: a row's time beyond those delays (workers / rows/s - the waits), against the reference cpu"
echo "   latency-bound (*): the model asks for at most half of what the same binary did at zero delay with as many workers"
for i in "${!names[@]}"; do
  echo "   ${names[i]}: cpu $(awk -F'\t' -v b="$i" '$1 == b {print $9 * 1000}' "$runs" | spread %.3f) ms per row; round trips per row: database $(awk -F'\t' -v b="$i" '$1 == b {print $10}' "$runs" | median), platform $(awk -F'\t' -v b="$i" '$1 == b {print $11}' "$runs" | median)"
done
header="| db delay | api delay | workers |"
sep="|---|---|---|"
for i in "${!names[@]}"; do
  header+=" ${names[i]} rows/s | model | ratio | real-delay ratio | rest/cpu |"
  sep+="---|---|---|---|---|"
done
if ((${#names[@]} == 2)); then
  header+=" ${names[1]}/${names[0]} (per round) |"
  sep+="---|"
fi
echo "$header"
echo "$sep"
declare -A zero
for ad in "${api_delays[@]}"; do
  for dd in "${db_delays[@]}"; do
    for w in "${worker_counts[@]}"; do
      line="| $(awk "BEGIN{print $dd / 1000}") ms | $(awk "BEGIN{print $ad / 1000}") ms | $w |"
      for i in "${!names[@]}"; do
        rate=$(column 8 "$i" "$dd" "$ad" "$w" | median)
        ((dd == 0 && ad == 0)) && zero[$i,$w]=$rate
        model=$(column 12 "$i" "$dd" "$ad" "$w" | median)
        mark=$(awk "BEGIN{print ($model <= 0.5 * ${zero[$i,$w]:-0}) ? \"*\" : \"\"}")
        line+=" $(column 8 "$i" "$dd" "$ad" "$w" | spread %.0f) | $(printf '%.0f' "$model")$mark |"
        line+=" $(awk -F'\t' -v b="$i" -v d="$dd" -v a="$ad" -v w="$w" '$1 == b && $2 == d && $3 == a && $4 == w {print $8 / $12}' "$runs" | spread %.2f) |"
        line+=" $(awk -F'\t' -v b="$i" -v d="$dd" -v a="$ad" -v w="$w" '$1 == b && $2 == d && $3 == a && $4 == w {print $8 / $13}' "$runs" | median | xargs printf %.2f) |"
        line+=" $(column 14 "$i" "$dd" "$ad" "$w" | median | xargs printf %.2f) |"
      done
      if ((${#names[@]} == 2)); then
        line+=" $(awk -F'\t' -v d="$dd" -v a="$ad" -v w="$w" '$2 == d && $3 == a && $4 == w {r[$5, $1] = $8}
          END {for (k in r) {split(k, p, SUBSEP); if (p[2] == 1) print r[k] / r[p[1], 0]}}' "$runs" | spread %.2f) |"
      fi
      echo "$line"
    done
  done
done
