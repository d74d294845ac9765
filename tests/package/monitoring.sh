# Sourced by tests/package/operator.sh, as root, once the cron recipe has
# been set up as printed (the throwaway account, the scratch folders under
# $P, the environment file pointing at the rehearsal's server and
# stand-in). Follows the guide's monitoring with Debian's own
# node_exporter, Pushgateway and Prometheus, each started here as the user
# prometheus on a free loopback port with folders of its own in the scratch
# folder, and stopped by its PID; no service is touched. Then every row of
# the guide's alert table that holds within minutes is played for real:
# the run the row names, made with the recipe's own files (the cron line's
# command as the account, or the CronJob's command), and Prometheus asked
# which alerts fire. Prints "scenario | alerts fired | expected".
#
# Uses from operator.sh: P, R, account, scratch, env, doc, examples, guide,
# python, root, here, supervise, command (the cron line's), as_cron (cron's
# environment for it), relocate, blocks, admin,
# fail, spawn and end_spawned.

monitoring_names=(node_exporter pushgateway prometheus stall_platform run)
monitoring_cleanup() {
  local n
  for n in "${monitoring_names[@]}"; do end_spawned "$n"; done
}

monitoring_free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The PIDs of processes running the program $1, as the account.
monitoring_pids_of() {
  local d uid
  uid=$(id -u "$account")
  for d in /proc/[0-9]*; do
    [[ $(readlink "$d/exe" 2>/dev/null) == "$1" ]] || continue
    [[ $(stat -c %u "$d" 2>/dev/null) == "$uid" ]] || continue
    echo "${d#/proc/}"
  done
}

# Whether any process runs one of the three exporters' programs, whoever
# started it.
monitoring_any_exporter() {
  local d exe
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    case $exe in
      /usr/bin/prometheus | /usr/bin/prometheus-node-exporter | \
        /usr/bin/prometheus-pushgateway) return 0 ;;
    esac
  done
  return 1
}

monitoring_run() {
  local M=$scratch/monitoring
  mkdir -m 755 "$M"
  # Installing the three packages started none of them (setup.sh's
  # policy-rc.d): a running one here would be the host's or a leak.
  if monitoring_any_exporter; then
    echo "operator: a Prometheus, node_exporter or Pushgateway already runs here; it is left alone"
  fi
  # What the packages keep under /var/lib/prometheus, to see that the
  # check's own servers left it alone.
  local host_state
  host_state=$(find /var/lib/prometheus -printf '%p %s %T@\n' 2>/dev/null | sort)
  local as_prometheus=(setpriv --reuid=prometheus --regid=prometheus --init-groups)
  local np gp pp
  np=$(monitoring_free_port)
  gp=$(monitoring_free_port)
  pp=$(monitoring_free_port)
  local collector=$P/var/lib/prometheus/node-exporter
  spawn node_exporter "${as_prometheus[@]}" /usr/bin/prometheus-node-exporter \
    --web.listen-address="127.0.0.1:$np" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$collector" \
    >"$M/node_exporter.log" 2>&1
  # Debian's build keeps the pushed groups in /var/lib/prometheus by
  # default; this one keeps them in its own folder.
  install -d -o prometheus -g prometheus -m 0750 "$M/pushgateway"
  spawn pushgateway "${as_prometheus[@]}" /usr/bin/prometheus-pushgateway \
    --web.listen-address="127.0.0.1:$gp" \
    --persistence.file="$M/pushgateway/pushgateway.data" \
    >"$M/pushgateway.log" 2>&1
  install -d -o prometheus -g prometheus -m 0750 "$M/prometheus"
  cat >"$M/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ["$doc/docs/quillsum-alerts.yml"]
scrape_configs:
  - job_name: node
    static_configs: [{targets: ["127.0.0.1:$np"]}]
  - job_name: pushgateway
    honor_labels: true
    static_configs: [{targets: ["127.0.0.1:$gp"]}]
EOF
  spawn prometheus "${as_prometheus[@]}" /usr/bin/prometheus \
    --config.file="$M/prometheus.yml" --storage.tsdb.path="$M/prometheus" \
    --web.listen-address="127.0.0.1:$pp" >"$M/prometheus.log" 2>&1
  local prom=http://127.0.0.1:$pp i
  for ((i = 0; ; i++)); do
    curl -fs "$prom/-/ready" >/dev/null 2>&1 &&
      curl -fs "http://127.0.0.1:$np/metrics" >/dev/null 2>&1 &&
      curl -fs "http://127.0.0.1:$gp/-/ready" >/dev/null 2>&1 && break
    ((i < 300)) || fail "Prometheus, node_exporter or the Pushgateway did not start: $(tail -n 5 "$M/prometheus.log")"
    sleep 0.1
  done
  [[ $(curl -s "$prom/api/v1/rules" | "$python" -c 'import json, sys; print(sum(len(g["rules"]) for g in json.load(sys.stdin)["data"]["groups"]))') -gt 0 ]] ||
    fail "Prometheus loaded no rules from $doc/docs/quillsum-alerts.yml"

  # A second stand-in whose downloads hang, for the runs that must still
  # be going when something happens to them.
  local hang='[{"endpoint": "whole", "delay_after": 1, "delay_ms": 120000}]'
  cat >"$M/stall.json" <<EOF
{"files": [
  {"bucket": "fw", "zone": "z1", "path": "/fw", "name": "s1.bin", "key": "key-s1", "content": {"seed": 5, "size": 1048576}, "faults": $hang},
  {"bucket": "fw", "zone": "z1", "path": "/fw", "name": "s2.bin", "key": "key-s2", "content": {"seed": 6, "size": 1048576}, "faults": $hang}
]}
EOF
  spawn stall_platform "$root/usr/bin/quillsum-stand-in" --manifest "$M/stall.json" \
    --port-file "$M/stall.port" --access-key rehearsal-ak \
    --secret-key rehearsal-sk 2>"$M/stall.log"
  for ((i = 0; ; i++)); do
    [[ -s $M/stall.port ]] && break
    ((i < 300)) || fail "the stalling stand-in did not start"
    sleep 0.1
  done
  local stall_api=http://127.0.0.1:$(<"$M/stall.port")
  local rehearsal_api
  rehearsal_api=$(sed -n 's/^QUILLSUM_API_URL=//p' "$env")

  set_env() { sed -i "s#^$1=.*#$1=$2#" "$env"; }
  owner=1817807339049136130
  rows() { # rows NAME...: the table holds exactly these files' rows
    local sql="DELETE FROM t_firmware;" id=0 name
    for name in "$@"; do
      id=$((id + 1))
      sql+=" INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name, file_path, file_name, file_key, modify_time) VALUES ($id, $owner, 'z1', 'fw', '/fw', '$name', 'key-${name%.bin}', '2024-05-06 07:08:09.120');"
    done
    admin -e "$sql"
  }
  # The cron line's command as cron runs it, in the background.
  cron_start() { spawn run "${as_cron[@]}" "$command" >"$M/mail" 2>&1; }
  cron_wait() { wait "$run" 2>/dev/null || true; run=; }
  supervisor_pid() {
    local pid
    for ((i = 0; i < 300; i++)); do
      pid=$(monitoring_pids_of "$supervise" | head -n 1)
      [[ -n $pid ]] && { echo "$pid"; return; }
      sleep 0.05
    done
    fail "no supervisor started"
  }
  await_downloads() { # until the stalling stand-in holds a download
    for ((i = 0; ; i++)); do
      [[ $(curl -s "$stall_api/_stats" | "$python" -c 'import json, sys; print(json.load(sys.stdin)["endpoints"].get("whole", 0))') -ge 1 ]] && return
      ((i < 600)) || fail "no download reached the stalling stand-in"
      sleep 0.05
    done
  }
  status_line() { tail -n 1 "$P/var/log/quillsum/backfill.log"; }

  # firing: the names of the alerts firing now, sorted, comma-separated.
  firing() {
    curl -s "$prom/api/v1/alerts" | "$python" -c '
import json, sys
names = sorted({a["labels"]["alertname"] for a in json.load(sys.stdin)["data"]["alerts"] if a["state"] == "firing"})
print(",".join(names) or "none")'
  }
  # seen QUERY: Prometheus has a sample for QUERY (the run's end scraped).
  seen() {
    for ((i = 0; ; i++)); do
      [[ $(curl -s --data-urlencode "query=$1" "$prom/api/v1/query" | "$python" -c 'import json, sys; print(len(json.load(sys.stdin)["data"]["result"]))') -gt 0 ]] && return
      ((i < 600)) || fail "Prometheus never saw $1"
      sleep 0.1
    done
  }
  local table=$M/table report=$M/report mismatches=0
  "$python" "$here/alert_cases.py" table "$guide" >"$table"
  # judge SCENARIO QUERY: once Prometheus has seen QUERY, the alerts the
  # guide's row names fire, and no other, within its time (a row of
  # "none": the next few evaluations fire nothing).
  judge() {
    local scenario=$1 query=$2 after expected got
    IFS=$'\t' read -r _ after expected < <(awk -F'\t' -v s="$scenario" '$1 == s && $2 <= 120' "$table")
    [[ -n $expected ]] || fail "the guide's alert table has no live row '$scenario'"
    seen "$query"
    local until=$((SECONDS + after + 10))
    [[ $expected == none ]] && until=$((SECONDS + 3))
    for (( ; ; )); do
      got=$(firing)
      [[ $expected != none && $got == "$expected" ]] && break
      ((SECONDS < until)) || break
      sleep 0.2
    done
    printf '%s | %s | %s\n' "$scenario" "$got" "$expected" >>"$report"
    [[ $got == "$expected" ]] || mismatches=$((mismatches + 1))
  }
  : >"$report"

  # --- a clean run; then the guide's check, as printed, as its users ---
  set_env QUILLSUM_API_URL "$rehearsal_api"
  rows a.bin b.bin c.bin
  cron_start
  cron_wait
  [[ ! -s $M/mail ]] || fail "a clean run mailed: $(cat "$M/mail")"
  local metrics=$P/var/lib/quillsum-metrics/quillsum.prom
  [[ $(stat -c '%U:%G %a' "$metrics") == "$account:prometheus 640" &&
    $(stat -c '%U:%G %a' "${metrics%/*}") == "$account:prometheus 2750" ]] ||
    fail "the metrics file and folder are $(stat -c '%U:%G %a' "$metrics" "${metrics%/*}")"
  blocks "Metrics where node_exporter reads them" bash | relocate |
    sed -e "s#localhost:9100#127.0.0.1:$np#g" -e '/^#--- end of block$/,$d' \
    >"$M/check.sh"
  bash -e "$M/check.sh" >"$M/check.log" 2>&1 || fail "the guide's metrics check: $(cat "$M/check.log")"
  grep -qx 'node_textfile_scrape_error 0' "$M/check.log" &&
    grep -qx "quillsum_running{owner_id=\"$owner\"} 0" "$M/check.log" &&
    grep -q '^# HELP ' "$M/check.log" ||
    fail "the guide's metrics check printed: $(cat "$M/check.log")"
  sed 's/^/operator: metrics check: /' "$M/check.log"
  judge "a clean run" "quillsum_exit_status{job=\"node\"} == 0"

  # --- failed rows: one file of four is missing on the platform ---
  rows a.bin b.bin c.bin missing.bin
  cron_start
  cron_wait
  judge "failed rows" "quillsum_exit_status{job=\"node\"} == 1"

  # --- a stop asked for: SIGTERM to the supervisor mid-run ---
  set_env QUILLSUM_API_URL "$stall_api"
  rows s1.bin s2.bin
  cron_start
  local sup tool
  sup=$(supervisor_pid)
  await_downloads
  kill -TERM "$sup"
  cron_wait
  judge "a stop asked for" "quillsum_exit_status{job=\"node\"} == 4"

  # --- could not start: the database is not there ---
  set_env QUILLSUM_MYSQL_URL "127.0.0.1:$(monitoring_free_port)"
  cron_start
  cron_wait
  set_env QUILLSUM_MYSQL_URL "127.0.0.1:$(<"$R/db/port")"
  judge "could not start" "quillsum_exit_status{job=\"node\"} == 2"

  # --- a breaker trip: a wrong secret key, twelve rows ---
  set_env QUILLSUM_API_URL "$rehearsal_api"
  set_env EXTERNAL_SECRET_KEY "'not-the-key'"
  rows a.bin b.bin c.bin a.bin b.bin c.bin a.bin b.bin c.bin a.bin b.bin c.bin
  cron_start
  cron_wait
  set_env EXTERNAL_SECRET_KEY "'rehearsal-sk'"
  judge "a breaker trip" "quillsum_exit_status{job=\"node\"} == 3"

  # --- the tool SIGKILLed (what the out-of-memory killer does) ---
  set_env QUILLSUM_API_URL "$stall_api"
  rows s1.bin s2.bin
  cron_start
  sup=$(supervisor_pid)
  await_downloads
  tool=$(<"/proc/$sup/task/$sup/children")
  kill -KILL $tool
  cron_wait
  judge "the tool SIGKILLed" "quillsum_exit_status{job=\"node\"} == 5"

  # --- a run past its deadline: three seconds instead of twenty hours ---
  set_env QUILLSUM_DEADLINE 3
  cron_start
  cron_wait
  set_env QUILLSUM_DEADLINE 72000
  judge "a run past its deadline" "quillsum_exit_status{job=\"node\"} == 6"

  # --- the supervisor SIGKILLed: its file says "running" forever ---
  cron_start
  sup=$(supervisor_pid)
  await_downloads
  tool=$(<"/proc/$sup/task/$sup/children")
  kill -KILL "$sup"
  cron_wait
  for ((i = 0; i < 600; i++)); do # the tool stops on its own (SIGTERM)
    [[ -d /proc/$tool ]] || break
    sleep 0.1
  done
  judge "the supervisor SIGKILLed" "quillsum_running{job=\"node\"} == 1"

  # --- an unreadable file: the collector's user cannot read it ---
  set_env QUILLSUM_API_URL "$rehearsal_api"
  rows a.bin
  cron_start
  cron_wait
  chmod 0600 "$metrics"
  judge "an unreadable file" "node_textfile_scrape_error == 1"

  # --- the CronJob's command, pushing to the Pushgateway; a wrong key ---
  rows a.bin
  cron_start # a clean run first: the host's file is readable again
  cron_wait
  seen "quillsum_exit_status{job=\"node\"} == 0"
  rows a.bin b.bin c.bin a.bin b.bin c.bin a.bin b.bin c.bin a.bin b.bin c.bin
  "$python" - "$examples/quillsum-cronjob.yaml" >"$M/cronjob.args" <<'EOF'
import sys, yaml
# The one container, by name wherever the manifest nests it.
def containers(node):
    if isinstance(node, dict):
        if "containers" in node:
            return node["containers"]
        node = list(node.values())
    if isinstance(node, list):
        for v in node:
            found = containers(v)
            if found is not None:
                return found
    return None
(c,) = containers(yaml.safe_load(open(sys.argv[1])))
for word in c["command"] + c["args"]:
    print(word)
EOF
  mapfile -t job <"$M/cronjob.args"
  local w
  for w in "${!job[@]}"; do
    case ${job[w]} in
      --push_url=*) job[w]=--push_url=http://127.0.0.1:$gp ;;
      --api_url=*) job[w]=--api_url=$rehearsal_api ;;
      --mysql_url=*) job[w]=--mysql_url=127.0.0.1:$(<"$R/db/port") ;;
    esac
    job[w]=${job[w]//\/usr\/bin\/quillsum-supervise/$supervise}
  done
  mkdir -m 755 "$M/pod"
  local pod_status=0
  (cd "$M/pod" && runuser -u "$account" -- env -i PATH=/usr/bin:/bin TZ=UTC \
    MYSQL_USER=quillsum MYSQL_PASSWORD=Rehearsal-only-5b1f \
    EXTERNAL_ACCESS_KEY=rehearsal-ak EXTERNAL_SECRET_KEY=not-the-key \
    "${job[@]}") >"$M/pod.log" 2>&1 || pod_status=$?
  [[ $pod_status == 3 ]] || fail "the CronJob's command ended with $pod_status: $(tail -n 5 "$M/pod.log")"
  judge "a pushed run, breaker trip" "quillsum_exit_status{job=\"quillsum\"} == 3"

  echo "operator: scenario | alerts fired | expected"
  sed 's/^/operator: /' "$report"
  ((mismatches == 0)) || fail "$mismatches scenarios fired other alerts than the guide's table says"
  monitoring_cleanup
  [[ $(find /var/lib/prometheus -printf '%p %s %T@\n' 2>/dev/null | sort) == "$host_state" ]] ||
    fail "the check's servers changed /var/lib/prometheus"
  if monitoring_any_exporter; then
    echo "operator: note: an exporter still runs here, not one this check started"
  fi
  echo "operator: the monitoring recipe ran as printed; every live row of the alert table fired as the guide says"
}
