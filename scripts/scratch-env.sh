# Sourced by the demo and the run benchmarks: a scratch directory, a
# throwaway MariaDB on a free loopback port and the platform stand-in, all
# removed when the calling script exits.
#   scratch_start NAME             sets work, db_port and sql(); starts MariaDB
#   scratch_standin MANIFEST AK SK [OWNER]
#                                  starts the stand-in; sets api
# Expects repo (the checkout) and standin (the stand-in binary) to be set.

scratch_cleanup() {
  set +e
  [[ -n ${standin_pid:-} ]] && kill "$standin_pid" 2>/dev/null &&
    wait "$standin_pid" 2>/dev/null
  [[ -d ${work:-}/db ]] &&
    bash "$repo/scripts/mariadb-throwaway.sh" stop "$work/db" 2>/dev/null
  [[ -n ${work:-} ]] && rm -rf -- "$work"
}

scratch_port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

scratch_start() {
  work=$(mktemp -d "/tmp/quillsum-$1.XXXXXX")
  standin_pid=
  trap scratch_cleanup EXIT
  db_port=$((20000 + RANDOM % 20000))
  while scratch_port_in_use "$db_port"; do db_port=$((db_port + 1)); done
  bash "$repo/scripts/mariadb-throwaway.sh" start "$work/db" "$db_port"
}

# Runs SQL as the server's administrator, in zelkova_db.
sql() {
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot zelkova_db "$@"
}

scratch_standin() {
  local manifest=$1 access=$2 secret=$3 owner=${4:-}
  local args=(--manifest "$manifest" --listen 127.0.0.1:0
    --port-file "$work/standin.port" --access-key "$access"
    --secret-key "$secret")
  [[ -n $owner ]] && args+=(--owner "$owner")
  "$standin" "${args[@]}" 2>"$work/standin.log" &
  standin_pid=$!
  local i
  for i in $(seq 200); do
    [[ -s $work/standin.port ]] && break
    sleep 0.05
  done
  [[ -s $work/standin.port ]] || {
    echo "the stand-in did not start; see $work/standin.log" >&2
    return 1
  }
  api=http://127.0.0.1:$(cat "$work/standin.port")
}
