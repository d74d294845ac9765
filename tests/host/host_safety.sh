#!/usr/bin/env bash
# Shows that the throwaway MariaDB script and the demo leave a host as they
# found it, on a host that runs servers and processes of its own:
#   - foreign #sql* files in /tmp (which a mariadbd deletes in its tmpdir when
#     it starts) are still there;
#   - a foreign mariadbd and a foreign process whose PIDs are planted in the
#     throwaway server's pid files are never signalled;
#   - the throwaway server listens on 127.0.0.1 only, keeps its tmpdir,
#     socket and pid file in its own folder, and has a random password;
#   - two demos at once both succeed;
#   - a demo interrupted at any moment (Ctrl-C while it builds, while the
#     data folder is initialised, while the server starts, during a run;
#     SIGINT or SIGTERM to the script alone; SIGHUP) ends with a failure
#     status and leaves nothing running and no scratch folder behind;
#   - the host's policy-rc.d and a running distribution MariaDB are as
#     before.
# Every process the scripts start carries a token in its environment, so
# whatever they leave running is found however it detached itself.
#
# Usage: tests/host/host_safety.sh [CHECKOUT]
#   CHECKOUT is the tree whose scripts are tried (default: this one); it must
#   have been built (scripts/build.sh).
#   QUILLSUM_HOST_SAFETY_ONLY=PATTERN runs only the scenarios whose title
#   matches that shell pattern (after the foreign set-up), to chase one that
#   fails now and then, e.g. 'SIGTERM*'.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
repo=$(cd "${1:-$here}" && pwd)
source "$here/scripts/processes.sh"
throwaway=$repo/scripts/mariadb-throwaway.sh
demo=$repo/scripts/demo.sh
quillsum=$repo/build/release/src/main/quillsum
mariadbd=/usr/sbin/mariadbd

passed=0
failed=0
only=${QUILLSUM_HOST_SAFETY_ONLY:-*}
# shellcheck disable=SC2053 # $only is a pattern on purpose
selected() { [[ $1 == $only ]]; }
not() { ! "$@"; }
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok    $what"
  else
    failed=$((failed + 1))
    echo "FAIL  $what"
  fi
}

base=$(mktemp -d /tmp/quillsum-host-safety.XXXXXX)
canaries=("/tmp/#sql-quillsum-canary-$$-1" "/tmp/#sql-quillsum-canary-$$-2")
tokens=()
# The demos this check started, and the log of each, by PID.
started_demos=()
declare -A demo_log_of=()
sleeper=
foreign=

# Every process carrying one of the tokens in its environment, as
# "pid:command" words. Only shell builtins, so that a poll is quick enough
# to catch a moment that lasts a fraction of a second.
marked() {
  local f pid env_vars args t
  for f in /proc/[0-9]*; do
    pid=${f#/proc/}
    mapfile -d '' env_vars 2>/dev/null <"$f/environ" || continue
    for t in "${tokens[@]}"; do
      if [[ " ${env_vars[*]} " == *" QUILLSUM_HOST_SAFETY=$t "* ]]; then
        mapfile -d '' args 2>/dev/null <"$f/cmdline" || args=()
        [[ ${#args[@]} -gt 0 ]] && printf '%s:%s\n' "$pid" "${args[*]}"
        break
      fi
    done
  done
}

kill_marked() {
  local line
  while read -r line; do
    [[ -n $line ]] && { kill -KILL "${line%%:*}" 2>/dev/null || true; }
  done < <(marked)
  return 0
}

cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM HUP
  set +e
  kill_marked
  end_spawned sleeper
  end_spawned foreign
  rm -f -- "${canaries[@]}"
  rm -rf -- "$base"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

new_token() {
  token=$$-$SRANDOM
  tokens+=("$token")
}

# The host as the scripts must leave it.
policy_state() { sha256sum /usr/sbin/policy-rc.d 2>/dev/null || echo absent; }
demo_folders() { compgen -G '/tmp/quillsum-demo.*' | sort || true; }
distribution_server() {
  local pid
  read -r pid 2>/dev/null </run/mysqld/mysqld.pid || return 0
  is_process "$pid" "$(start_time "$pid" || echo 0)" "$mariadbd" &&
    echo "$pid $(start_time "$pid")"
  return 0
}

# Each scenario starts from the same host, whatever the one before did: the
# foreign #sql* files in place, and the foreign process (whose PID the first
# scenario plants in pid files) running.
prepare_host() {
  touch -- "${canaries[@]}"
  if ! is_process "${sleeper:-}" "${sleeper_started:-}"; then
    end_spawned sleeper
    spawn sleeper sleep 100000
  fi
}

echo "foreign processes, files and servers"
prepare_host
mkdir -p "$base/foreign/tmp"
as_root=()
if [[ $(id -u) -eq 0 ]]; then as_root=(--user=root); fi
mariadb-install-db --no-defaults --datadir="$base/foreign/data" \
  --tmpdir="$base/foreign/tmp" --skip-test-db "${as_root[@]}" \
  >"$base/foreign/install.log" 2>&1
spawn foreign "$mariadbd" --no-defaults --datadir="$base/foreign/data" \
  --tmpdir="$base/foreign/tmp" --socket="$base/foreign/sock" \
  --pid-file="$base/foreign/pid" --log-error="$base/foreign/error.log" \
  --skip-networking "${as_root[@]}" 2>"$base/foreign/stderr.log"
for _ in $(seq 600); do
  mariadb-admin --no-defaults --socket="$base/foreign/sock" ping \
    >/dev/null 2>&1 && break
  sleep 0.1
done
policy_before=$(policy_state)
folders_before=$(demo_folders)
distribution_before=$(distribution_server)
[[ -n $distribution_before ]] && echo "a distribution MariaDB runs: pid ${distribution_before% *}"

# The scratch folders that were not there at the start, as "pid folder"
# lines: a demo names its folder after its own PID.
new_folders() {
  local f pid
  while read -r f; do
    [[ -n $f ]] || continue
    pid=${f#/tmp/quillsum-demo.}
    echo "${pid%%.*} $f"
  done < <(comm -13 <(echo "$folders_before") <(demo_folders))
}

# The new scratch folders of the demos this check started. Other demos on
# the host (another checkout's check, say, on a shared machine) come and go
# meanwhile; their folders are not this check's to judge.
own_folders() {
  local pid f
  while read -r pid f; do
    [[ " ${started_demos[*]} " == *" $pid "* ]] && echo "$f"
  done < <(new_folders)
  return 0
}

# Whether the process /proc/PID $1 works in folder $2 or has a file in it open.
holds() {
  local fd cwd
  cwd=$(readlink "$1/cwd" 2>/dev/null) || cwd=
  [[ $cwd == "$2" || $cwd == "$2"/* ]] && return 0
  for fd in "$1"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$2"/* ]] && return 0
  done
  return 1
}

# What is in each scratch folder left, what holds it, and the tail of the
# demo's log: a failure seen once in many runs must explain itself.
show_left_folders() {
  local pid f p
  while read -r pid f; do
    if [[ " ${started_demos[*]} " != *" $pid "* ]]; then
      echo "      not checked: $f, another demo's" \
        "($(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline || echo ended))"
      continue
    fi
    echo "      left: $f"
    find "$f" -maxdepth 3 -printf '        %M %8s %TT %P\n' 2>&1 | head -40
    for p in /proc/[0-9]*; do
      holds "$p" "$f" &&
        echo "        held by ${p#/proc/}: $(tr '\0' ' ' 2>/dev/null <"$p/cmdline")"
    done
    echo "      the log of its demo (pid $pid) ends:"
    tail -15 "${demo_log_of[$pid]}" 2>&1 | sed 's/^/        /'
  done < <(new_folders)
  return 0
}

# What every scenario must leave as it was.
check_host() {
  local what=$1 c left
  left=$(marked)
  check "$what: nothing it started still runs${left:+ (left: $left)}" [ -z "$left" ]
  kill_marked
  left=$(own_folders)
  check "$what: no scratch folder left" [ -z "$left" ]
  [[ -z $left ]] || show_left_folders
  for c in "${canaries[@]}"; do
    check "$what: foreign $(basename "$c") still in /tmp" [ -e "$c" ]
  done
  check "$what: foreign process still running" \
    is_process "$sleeper" "$sleeper_started"
  check "$what: foreign mariadbd still running" \
    is_process "$foreign" "$foreign_started" "$mariadbd"
  check "$what: policy-rc.d as before" [ "$(policy_state)" == "$policy_before" ]
  check "$what: distribution MariaDB as before" \
    [ "$(distribution_server)" == "$distribution_before" ]
}

free_port() {
  local port
  while :; do
    port=$((20000 + SRANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

# Whether every listening TCP socket on port $1 is bound to 127.0.0.1, and
# there is one.
loopback_only() {
  local hex any= sl local_address rem st rest
  hex=$(printf '%04X' "$1")
  while read -r sl local_address rem st rest; do
    [[ $st == 0A && ${local_address#*:} == "$hex" ]] || continue
    [[ $local_address == "0100007F:$hex" ]] || return 1
    any=1
  done < <(tail -n +2 /proc/net/tcp; tail -n +2 /proc/net/tcp6 2>/dev/null)
  [[ -n $any ]]
}

# Whether the account quill logs in with the password $1. The password goes
# in a client defaults file in the scratch folder, the only option file read:
# on the command line, ps would show it to every user.
as_quill() {
  (umask 077 && printf '[client]\npassword=%s\n' "$1" >"$base/quill.cnf")
  mariadb --defaults-file="$base/quill.cnf" -h127.0.0.1 -P"$port" -uquill \
    zelkova_db -e 'SELECT 1' >/dev/null 2>&1
}

if selected "the throwaway server on its own"; then
  echo
  echo "the throwaway server on its own"
  prepare_host
  new_token
  db=$base/direct/db
  port=$(free_port)
  QUILLSUM_HOST_SAFETY=$token bash "$throwaway" start "$db" "$port" 2>"$base/direct.log" ||
    { cat "$base/direct.log"; exit 1; }
  admin() {
    mariadb --no-defaults --socket="$db/mysqld.sock" -u"$(id -un)" -N -B -e "$1" 2>/dev/null
  }
  check "start: listens on 127.0.0.1 only" loopback_only "$port"
  inside_folder() { [[ $(admin "SELECT @@$1") == "$db"/* ]]; }
  for v in tmpdir socket pid_file; do
    check "start: $v inside its folder" inside_folder "$v"
  done
  password=$(cat "$db/password" 2>/dev/null || true)
  check "start: password file readable by its owner only" \
    [ "$(stat -c %a "$db/password" 2>/dev/null)" == 600 ]
  check "start: the account takes the password in that file" as_quill "$password"
  check "start: the account refuses the old fixed password" not as_quill quill-Pa55
  root_over_tcp() {
    mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' >/dev/null 2>&1
  }
  check "start: root is not reachable over TCP" not root_over_tcp

  # The server's own pid file names the foreign process, and the script's
  # record names the foreign mariadbd, start time and all: stop must signal
  # neither, and must not remove a folder its server still runs on.
  server_record=$(cat "$db/server.pid" 2>/dev/null || true)
  echo "$sleeper" >"$db/mysqld.pid"
  echo "$foreign $foreign_started" >"$db/server.pid"
  status=0
  bash "$throwaway" stop "$db" 2>>"$base/direct.log" || status=$?
  check "stop with planted pid files: refuses" [ "$status" -ne 0 ]
  check "stop with planted pid files: foreign process still running" \
    is_process "$sleeper" "$sleeper_started"
  check "stop with planted pid files: foreign mariadbd still running" \
    is_process "$foreign" "$foreign_started" "$mariadbd"
  check "stop with planted pid files: leaves the folder its server runs on" \
    [ -d "$db/data" ]
  echo "$server_record" >"$db/server.pid" 2>/dev/null || true
  bash "$throwaway" stop "$db" 2>>"$base/direct.log" || true
  check "stop: removes its folder" [ ! -e "$db" ]
  check_host "start and stop"
fi

start_demo() {
  new_token
  local log=$base/demo-$token.log
  # A background job starts with SIGINT ignored, and one under nohup with
  # SIGHUP too; a demo run from a terminal has neither ignored, and Ctrl-C
  # and a hang-up must reach it.
  QUILLSUM_HOST_SAFETY=$token setsid env --default-signal=INT,QUIT,HUP \
    bash "$demo" </dev/null >"$log" 2>&1 &
  demo_pid=$!
  demo_log=$log
  started_demos+=("$demo_pid")
  demo_log_of[$demo_pid]=$log
}
# Waits at most $2 seconds for the demo $1 to end; sets demo_status.
wait_demo() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    demo_status=timeout
    kill -KILL -- "-$1" 2>/dev/null || true
  fi
  wait "$1" && demo_status=0 || demo_status=${demo_status:-$?}
}

if selected "two demos at once"; then
  echo
  echo "two demos at once"
  demo_pids=()
  demo_logs=()
  prepare_host
  for i in 1 2; do
    start_demo
    demo_pids+=("$demo_pid")
    demo_logs+=("$demo_log")
  done
  for i in 0 1; do
    demo_status=
    wait_demo "${demo_pids[$i]}" 600
    check "two demos at once: demo $((i + 1)) succeeds" [ "$demo_status" == 0 ]
    [[ $demo_status == 0 ]] || tail -5 "${demo_logs[$i]}"
  done
  check_host "two demos at once"
fi

# Interrupts: each waits for a moment of the demo, then signals it.
first_step() { grep -q 'Installing what is missing' "$demo_log"; }
in_marked() {
  local line
  while read -r line; do
    [[ ${line#*:} == $1 ]] && return 0
  done < <(marked)
  return 1
}
initialising() { in_marked "*mariadbd* --bootstrap*"; }
server_starting() { in_marked "$mariadbd *" && ! initialising; }
# The server runs, but has not yet written its own pid file.
before_pid_file() {
  local line file
  while read -r line; do
    [[ ${line#*:} == "$mariadbd "* && ${line#*:} != *--bootstrap* ]] || continue
    file=${line##* --pid-file=}
    [[ -e ${file%% *} ]] || return 0
  done < <(marked)
  return 1
}
running() { in_marked "$quillsum *"; }

interrupt() {
  local what=$1 moment=$2 signal=$3 target=$4 i
  selected "$what" || return 0
  echo
  echo "$what"
  prepare_host
  start_demo
  # Up to five minutes: on a loaded host the build before the moment can
  # take more than one, and a signal sent at another moment tests another
  # scenario.
  local came=
  for ((i = 0; i < 30000; i++)); do
    "$moment" && { came=1; break; }
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [[ -z $came ]] || ! kill -0 "$demo_pid" 2>/dev/null; then
    check "$what: the moment came" false
    kill -INT -- "-$demo_pid" 2>/dev/null
  else
    if [[ $target == group ]]; then
      kill "-$signal" -- "-$demo_pid"
    else
      kill "-$signal" "$demo_pid"
    fi
  fi
  demo_status=
  wait_demo "$demo_pid" 300
  check "$what: the demo ends, with a failure status" \
    [ "$demo_status" != timeout -a "$demo_status" != 0 ]
  if [[ $demo_status == timeout || $demo_status == 0 ]]; then
    echo "      status $demo_status; the demo's log ends:"
    tail -15 "$demo_log" 2>&1 | sed 's/^/        /'
  fi
  check_host "$what"
}
interrupt "Ctrl-C while building" first_step INT group
# The step the script waits for gets no signal and ends normally, as one that
# has just finished when Ctrl-C comes does.
interrupt "SIGINT to the demo script alone while building" first_step INT pid
interrupt "Ctrl-C while the data folder is initialised" initialising INT group
interrupt "Ctrl-C before the server has written its pid file" before_pid_file INT group
interrupt "Ctrl-C while the server starts" server_starting INT group
interrupt "Ctrl-C during a run" running INT group
interrupt "SIGTERM to the demo script alone during a run" running TERM pid
interrupt "SIGHUP while the server starts" server_starting HUP group

echo
echo "host-safety: $passed passed, $failed failed"
((failed == 0))
