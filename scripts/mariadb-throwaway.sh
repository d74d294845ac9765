#!/usr/bin/env bash
# A throwaway MariaDB server for the demo and the benchmarks, kept apart from
# any server the host runs.
#
#   scripts/mariadb-throwaway.sh start <dir> [port]
#       Creates <dir> (it must not exist or be empty), initialises a data
#       directory in it, starts Debian's mariadbd in the background on
#       127.0.0.1 with no configuration files read, waits until it answers,
#       and creates the schema zelkova_db and a password account
#       (mysql_native_password) with all rights on it, reachable over TCP
#       from 127.0.0.1 only:
#         user      $QUILLSUM_DB_USER (default quill)
#         password  a new random one, in <dir>/password (mode 0600)
#         port      in <dir>/port; without [port] a free one is picked, and
#                   another if a second server takes it first
#       The administrator is the invoking system user (root for root),
#       through unix_socket authentication over the socket <dir>/mysqld.sock:
#         mariadb --no-defaults --socket=<dir>/mysqld.sock -u"$(id -un)" zelkova_db
#       If start fails or is interrupted, whatever it started is stopped and
#       <dir> is removed.
#   scripts/mariadb-throwaway.sh stop <dir>
#       Shuts that server down and removes <dir>.
#
# The server's tmpdir, socket, pid file and logs all stay inside <dir>. A
# starting mariadbd deletes every #sql* file in its tmpdir, so with the
# default tmpdir /tmp it would delete the temporary tables of every other
# server on the host.
#
# Progress goes to standard error; nothing is written to standard output.
set -euo pipefail

user=${QUILLSUM_DB_USER:-quill}
admin=$(id -un)
marker=.quillsum-throwaway
mariadbd=/usr/sbin/mariadbd
# mariadbd refuses to run as root unless told to.
as_root=()
if [[ $(id -u) -eq 0 ]]; then as_root=(--user=root); fi

say() { echo "mariadb-throwaway: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Single quotes doubled, for a SQL string literal.
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }

# mariadb-install-db passes options on to the server unquoted, so the folder
# name must not need quoting.
checked_dir() {
  [[ $1 =~ ^[A-Za-z0-9_./+-]+$ ]] ||
    die "the folder name may hold only letters, digits and _ . / + -: $1"
}

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

# Whether PID $1, started at $2, is still the mariadbd serving folder $3. A
# pid file left over from an earlier run, or written by anyone else, names
# some other process or none, and so fails this.
is_our_server() { is_process "$1" "$2" "$mariadbd" "--datadir=$3/data"; }

# What start has spawned so far, for abort to end.
installer=
server=

abort() {
  local status=$?
  # Not cut short by a second signal: it would leave running what it stops.
  trap - EXIT
  trap '' INT TERM HUP
  set +e
  spawn_settle
  end_spawned installer
  end_spawned server
  rm -rf -- "$dir"
  say "stopped; removed $dir"
  ((status != 0)) || status=1
  exit "$status"
}

# The PIDs of the mariadbd processes running on the data folder of $1. Only
# to report: a process found this way was not recorded at its spawn.
servers_on() {
  local f exe
  for f in /proc/[0-9]*; do
    exe=$(readlink "$f/exe" 2>/dev/null) || continue
    [[ ${exe% (deleted)} == "$mariadbd" ]] || continue
    tr '\0' '\n' 2>/dev/null <"$f/cmdline" | grep -qxF -- "--datadir=$1/data" &&
      printf '%s ' "${f#/proc/}"
  done
  return 0
}

bind_failed() { grep -q 'Address already in use' "$1" 2>/dev/null; }

start() {
  dir=$1
  local port=${2:-}
  [[ -z $port || $port =~ ^[1-9][0-9]*$ ]] || die "port must be a number: $port"
  checked_dir "$dir"
  if [[ -e $dir ]] && [[ -n $(ls -A "$dir") ]]; then
    die "$dir exists and is not empty"
  fi
  umask 077
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir"
  touch "$dir/$marker"
  trap abort EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  mkdir "$dir/tmp"

  local password
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  printf '%s\n' "$password" >"$dir/password"

  say "initialising $dir/data"
  spawn installer env TMPDIR="$dir/tmp" mariadb-install-db --no-defaults \
    --datadir="$dir/data" --tmpdir="$dir/tmp" --skip-test-db \
    --auth-root-authentication-method=socket --auth-root-socket-user="$admin" \
    "${as_root[@]}" >"$dir/install.log" 2>&1
  wait "$installer" || die "mariadb-install-db failed; see $dir/install.log"
  installer=

  local attempt
  for attempt in $(seq 1 20); do
    if [[ -z ${2:-} ]]; then
      port=$((20000 + SRANDOM % 30000))
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    fi
    say "starting mariadbd on 127.0.0.1:$port"
    : >"$dir/error.log"
    spawn server env TMPDIR="$dir/tmp" "$mariadbd" --no-defaults \
      --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --max-connections=300 \
      --innodb-buffer-pool-size="${QUILLSUM_DB_BUFFER_POOL:-512M}" \
      --innodb-flush-log-at-trx-commit=2 "${as_root[@]}" \
      >"$dir/stderr.log" 2>&1
    # Taken from the spawn itself: stop trusts this, never the pid file
    # mariadbd writes.
    printf '%s %s\n' "$server" "$server_started" >"$dir/server.pid"

    local tries=0
    until mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u"$admin" \
      ping >/dev/null 2>&1; do
      tries=$((tries + 1))
      ((tries <= 600)) || die "mariadbd did not answer within 60s; see $dir/error.log"
      is_process "$server" "$server_started" || break
      sleep 0.1
    done
    is_process "$server" "$server_started" && break
    wait "$server" 2>/dev/null || true
    server=
    rm -f "$dir/server.pid"
    if [[ -n ${2:-} ]] || ! bind_failed "$dir/error.log"; then
      die "mariadbd exited; see $dir/error.log"
    fi
    say "port $port was taken meanwhile; trying another"
  done
  [[ -n $server ]] || die "found no free port in 20 tries"

  say "creating schema zelkova_db and account $user"
  mariadb --no-defaults --socket="$dir/mysqld.sock" -u"$admin" <<SQL
CREATE DATABASE IF NOT EXISTS zelkova_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $(sql_text "$user")@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD($(sql_text "$password"));
GRANT ALL PRIVILEGES ON zelkova_db.* TO $(sql_text "$user")@'127.0.0.1';
SQL
  printf '%s\n' "$port" >"$dir/port"
  trap - EXIT INT TERM HUP
  say "ready: 127.0.0.1:$port user $user, password in $dir/password"
}

stop() {
  dir=$1
  [[ -f $dir/$marker ]] || die "$dir was not made by this script"
  dir=$(cd "$dir" && pwd)
  local pid= started=
  [[ -f $dir/server.pid ]] && read -r pid started <"$dir/server.pid"
  if [[ -n $pid ]] && is_our_server "$pid" "$started" "$dir"; then
    say "stopping mariadbd (pid $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    local tries=0
    while is_our_server "$pid" "$started" "$dir"; do
      tries=$((tries + 1))
      if ((tries > 600)); then
        say "mariadbd did not stop within 60s; killing it"
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
  elif [[ -n $pid ]]; then
    say "pid $pid is not this folder's server any more; signalling nothing"
  fi
  local left
  left=$(servers_on "$dir")
  [[ -z $left ]] ||
    die "a mariadbd that this script did not record (pid ${left% }) still serves $dir/data; leaving $dir as it is"
  rm -rf -- "$dir"
  say "removed $dir"
}

case ${1:-} in
  start)
    (($# == 2 || $# == 3)) || die "usage: $0 start <dir> [port]"
    start "$2" "${3:-}"
    ;;
  stop)
    (($# == 2)) || die "usage: $0 stop <dir>"
    stop "$2"
    ;;
  *) die "usage: $0 start <dir> [port] | stop <dir>" ;;
esac
