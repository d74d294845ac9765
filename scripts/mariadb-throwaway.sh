#!/usr/bin/env bash
# A throwaway MariaDB server for the demo and the benchmarks.
#
#   scripts/mariadb-throwaway.sh start <dir> <port>
#       Creates <dir> (it must not exist or be empty), initialises a data
#       directory in it, starts Debian's mariadbd in the background on
#       127.0.0.1:<port> with no configuration files read, waits until it
#       answers, and creates the schema zelkova_db and a password account
#       (mysql_native_password) with all rights on it, reachable over TCP:
#         user     $QUILLSUM_DB_USER      (default quill)
#         password $QUILLSUM_DB_PASSWORD  (default quill-Pa55)
#       The administrator is root without a password, over the socket
#       <dir>/mysqld.sock, e.g.:
#         mariadb --no-defaults --socket=<dir>/mysqld.sock -uroot zelkova_db
#   scripts/mariadb-throwaway.sh stop <dir>
#       Shuts the server down and removes <dir>.
#
# Progress goes to standard error; nothing is written to standard output.
set -euo pipefail

user=${QUILLSUM_DB_USER:-quill}
password=${QUILLSUM_DB_PASSWORD:-quill-Pa55}
marker=.quillsum-throwaway

say() { echo "mariadb-throwaway: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Single quotes doubled, for a SQL string literal.
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }

as_root=()
if [[ $(id -u) -eq 0 ]]; then as_root=(--user=root); fi

start() {
  local dir=$1 port=$2
  [[ $port =~ ^[0-9]+$ ]] || die "port must be a number: $port"
  if [[ -e $dir ]] && [[ -n $(ls -A "$dir") ]]; then
    die "$dir exists and is not empty"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  touch "$dir/$marker"

  say "initialising $dir/data"
  mariadb-install-db --no-defaults --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db "${as_root[@]}" \
    >"$dir/install.log" 2>&1 || die "mariadb-install-db failed; see $dir/install.log"

  say "starting mariadbd on 127.0.0.1:$port"
  setsid /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --port="$port" --bind-address=127.0.0.1 \
    --skip-name-resolve --max-connections=300 \
    --innodb-buffer-pool-size="${QUILLSUM_DB_BUFFER_POOL:-512M}" \
    --innodb-flush-log-at-trx-commit=2 "${as_root[@]}" \
    </dev/null >"$dir/stderr.log" 2>&1 &

  local tries=0
  until mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot \
    ping >/dev/null 2>&1; do
    tries=$((tries + 1))
    if ((tries > 600)); then
      die "mariadbd did not answer within 60s; see $dir/error.log"
    fi
    if ! kill -0 $! 2>/dev/null; then
      die "mariadbd exited; see $dir/error.log"
    fi
    sleep 0.1
  done

  say "creating schema zelkova_db and account $user"
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS zelkova_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $(sql_text "$user")@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD($(sql_text "$password"));
GRANT ALL PRIVILEGES ON zelkova_db.* TO $(sql_text "$user")@'%';
SQL
  say "ready: 127.0.0.1:$port user $user"
}

stop() {
  local dir=$1
  [[ -f $dir/$marker ]] || die "$dir was not made by this script"
  if [[ -f $dir/mysqld.pid ]]; then
    local pid
    pid=$(cat "$dir/mysqld.pid")
    say "stopping mariadbd (pid $pid)"
    kill "$pid" 2>/dev/null || true
    local tries=0
    while kill -0 "$pid" 2>/dev/null; do
      tries=$((tries + 1))
      if ((tries > 600)); then
        say "mariadbd did not stop within 60s; killing it"
        kill -9 "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
  fi
  rm -rf -- "$dir"
  say "removed $dir"
}

case ${1:-} in
  start)
    (($# == 3)) || die "usage: $0 start <dir> <port>"
    start "$2" "$3"
    ;;
  stop)
    (($# == 2)) || die "usage: $0 stop <dir>"
    stop "$2"
    ;;
  *) die "usage: $0 start <dir> <port> | stop <dir>" ;;
esac
