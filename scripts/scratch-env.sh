# Sourced by the demo and the benchmarks (bench/lib.sh): a scratch directory, a
# throwaway MariaDB on a free loopback port and the platform stand-in, all
# stopped and removed when the calling script ends, however it ends: at its
# last line, on an error, or on Ctrl-C, SIGTERM or SIGHUP at any moment.
#   scratch_start NAME             sets work, db_port, db_user and sql();
#                                  starts MariaDB; the account's password is
#                                  in the file $db_password_file
#   with_db_account COMMAND...     runs COMMAND (the tool) as that account
#   scratch_standin MANIFEST AK SK [OWNER]
#                                  starts the stand-in; sets api
# Expects repo (the checkout) and standin (the stand-in binary) to be set.

source "$repo/scripts/processes.sh"

scratch_cleanup() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short: what it would leave
  # running is what it is there to stop.
  trap - EXIT
  trap '' INT TERM HUP
  set +e
  spawn_settle
  end_spawned standin_pid
  # The throwaway script ends its own server, or removes its folder itself
  # if it was stopped while starting.
  [[ -f ${work:-}/db/.quillsum-throwaway ]] &&
    bash "$repo/scripts/mariadb-throwaway.sh" stop "$work/db" 2>/dev/null
  if [[ -n ${work:-} ]]; then
    rm -rf -- "$work"
  elif [[ -n ${work_pending:-} ]]; then
    # Stopped between making the folder and noting it: it is still empty.
    rmdir -- "$work_pending" 2>/dev/null
  fi
  exit "$status"
}

scratch_start() {
  work=
  standin_pid=
  trap scratch_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  # mktemp -d would leave its folder behind if a signal came before its name
  # was noted here. The PID in the name tells whose folder it is: the
  # host-safety check judges only those of the demos it started.
  while :; do
    work_pending=/tmp/quillsum-$1.$$.$SRANDOM
    if mkdir -m 700 -- "$work_pending" 2>/dev/null; then
      work=$work_pending
      break
    fi
    [[ -e $work_pending ]] || return 1
  done
  bash "$repo/scripts/mariadb-throwaway.sh" start "$work/db"
  db_port=$(<"$work/db/port")
  db_user=${QUILLSUM_DB_USER:-quill}
  db_password_file=$work/db/password
}

# Runs "$@" with the account in MYSQL_USER and MYSQL_PASSWORD, the password
# read from the file the server's start wrote. It goes into the environment
# of that command alone: never onto a command line, which ps shows to every
# user, nor into what this shell exports to the rest of the script.
with_db_account() {
  MYSQL_USER=$db_user MYSQL_PASSWORD=$(<"$db_password_file") "$@"
}

# Runs SQL as the server's administrator, in zelkova_db.
sql() {
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -u"$(id -un)" \
    zelkova_db "$@"
}

scratch_standin() {
  local manifest=$1 access=$2 secret=$3 owner=${4:-}
  local args=(--manifest "$manifest" --listen 127.0.0.1:0
    --port-file "$work/standin.port" --access-key "$access"
    --secret-key "$secret")
  [[ -n $owner ]] && args+=(--owner "$owner")
  spawn standin_pid "$standin" "${args[@]}" 2>"$work/standin.log"
  local i
  for i in $(seq 200); do
    [[ -s $work/standin.port ]] && break
    is_process "$standin_pid" "$standin_pid_started" || break
    sleep 0.05
  done
  [[ -s $work/standin.port ]] || {
    echo "the stand-in did not start; see $work/standin.log" >&2
    return 1
  }
  api=http://127.0.0.1:$(cat "$work/standin.port")
}
