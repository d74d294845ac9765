#!/usr/bin/env bash
# Follows the operator's guide with the packaged files, the way an operator
# would: the rehearsal as printed (its shell blocks, in order), then the cron
# recipe (its commands as printed, as a throwaway account, the cron line's
# command under cron's environment: a failing run, a clean run and a run
# while the lock is held, and silence once the package is gone), logrotate,
# the monitoring (tests/package/monitoring.sh: Debian's node_exporter,
# Pushgateway and Prometheus on loopback, the alert table's live rows played
# for real), the systemd units (systemd-analyze
# verify and security, in a scratch root), the Kubernetes manifest, and that
# the guide shows the shipped examples as they are and links only to shipped
# files.
#
# Usage: tests/package/operator.sh ROOT
#   ROOT is where the two packages' files are: "" when they are installed,
#   else a folder they were unpacked into (dpkg-deb -x); the rehearsal's
#   S= and PATH then point into it.
# The cron recipe needs root (a throwaway account); without root it is left
# out, and the script says so. Everything it starts is stopped, and the
# account and the scratch folder are removed, however it ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=${1?usage: $0 ROOT}
doc=$root/usr/share/doc/quillsum
examples=$doc/examples
guide=$doc/docs/operations.md
version=$(sed -n 's/^quillsum (\([^)]*\)).*/\1/p;q' "$repo/packaging/debian/changelog")
source "$repo/scripts/processes.sh"
source "$here/monitoring.sh"

fail() {
  echo "operator: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillsum-operator.XXXXXX")
chmod 711 "$scratch" # the throwaway account reaches its folders inside
account=
# shellcheck disable=SC2034 # set and read through its name by spawn and end_spawned
holder=
cleanup() {
  trap '' INT TERM HUP
  set +e
  spawn_settle
  end_spawned holder
  monitoring_cleanup
  local pid
  if [[ -s $scratch/rehearsal/stand-in.pid ]]; then
    # Started by the guide's block as "… & echo $! > $R/stand-in.pid".
    pid=$(<"$scratch/rehearsal/stand-in.pid")
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */quillsum-stand-in ]] &&
      kill -TERM "$pid"
  fi
  [[ -f $scratch/rehearsal/db/.quillsum-throwaway ]] &&
    bash "$repo/scripts/mariadb-throwaway.sh" stop "$scratch/rehearsal/db" 2>/dev/null
  if [[ -n $account ]]; then
    userdel "$account" 2>/dev/null
    getent group "$account" >/dev/null && groupdel "$account"
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Debian's interpreter, which has python3-yaml from setup.sh; a python3 found
# first on PATH (a user's own build, say) may lack it.
python=/usr/bin/python3

# --- the rehearsal, block by block ---
# The scratch folder replaces /tmp/qs-rehearsal, so that two checks at once
# do not meet; with an unpacked copy, S and PATH point into it.
blocks() { "$python" "$here/guide.py" blocks "$guide" "$@"; }
blocks "Rehearse first" sh >"$scratch/rehearsal.blocks"
grep -qxF 'R=/tmp/qs-rehearsal' "$scratch/rehearsal.blocks" &&
  grep -qxF 'S=/usr/share/quillsum-stand-in' "$scratch/rehearsal.blocks" ||
  fail "the rehearsal no longer sets R and S as this check expects"
sed -i -e "s|^R=/tmp/qs-rehearsal\$|R=$scratch/rehearsal|" \
  -e "s|^S=/usr/share/quillsum-stand-in\$|S=$root/usr/share/quillsum-stand-in|" \
  "$scratch/rehearsal.blocks"
# Its blocks: set-up, table and stand-in, first run, clean-up. The account
# of the next section goes in before the first run, as the guide says.
mapfile -d '' -t block < <(awk 'BEGIN { RS = "#--- end of block\n"; ORS = "\0" } { print }' \
  "$scratch/rehearsal.blocks")
((${#block[@]} == 4)) || fail "the rehearsal has ${#block[@]} shell blocks, want 4"
block_cleanup=${block[3]}
blocks "The database account" sql | sed '/^#--- end of block$/,$d' \
  >"$scratch/account.sql"
{
  printf '%s\n' "${block[0]}" "${block[1]}"
  printf "admin <<'SQL'\n%s\nSQL\n" "$(<"$scratch/account.sql")"
  printf '%s\n' "${block[2]}"
} >"$scratch/rehearsal.sh"
PATH=$root/usr/bin:$PATH timeout 300 bash "$scratch/rehearsal.sh" \
  >"$scratch/rehearsal.log" 2>&1 || true
for line in "汇总 dry_run=true 候选=4 已更新=0 失败=0 跳过=0" \
  "失败 id=4 下载/计算: 下载元数据业务状态异常 code=404" \
  "汇总 dry_run=false 候选=4 已更新=3 失败=1 跳过=0" "exit=1"; do
  grep -qF -- "$line" "$scratch/rehearsal.log" ||
    fail "the rehearsal did not print \"$line\":"$'\n'"$(tail -n 20 "$scratch/rehearsal.log")"
done
echo "operator: the guide's rehearsal ran from the packages as printed"
R=$scratch/rehearsal
api=http://127.0.0.1:$(<"$R/platform.port")
mysql=127.0.0.1:$(<"$R/db/port")
admin() {
  mariadb --no-defaults --socket="$R/db/mysqld.sock" -u"$(id -un)" zelkova_db "$@"
}

# --- the cron recipe ---
# The supervisor from the package, which the recipes call.
supervise=$root/usr/bin/quillsum-supervise
[[ -x $supervise ]] || { echo "operator: the package has no quillsum-supervise" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  echo "operator: not root, so the cron recipe (a throwaway account) is left out"
else
  account=qs-check-$$
  P=$scratch/cron # in place of /
  mkdir -m 755 "$P"
  # The guide's paths and account, moved into the scratch folder; a name
  # "quillsum" standing alone is the account.
  relocate() {
    sed -E -e "s#/etc/quillsum#$P/etc/quillsum#g" \
      -e "s#/var/lib/quillsum#$P/var/lib/quillsum#g" \
      -e "s#/var/lib/prometheus/node-exporter#$P/var/lib/prometheus/node-exporter#g" \
      -e "s#/var/log/quillsum#$P/var/log/quillsum#g" \
      -e "s#/usr/local/bin#$P/usr/local/bin#g" \
      -e "s#/etc/logrotate.d#$P/etc/logrotate.d#g" \
      -e "s#/etc/cron.d#$P/etc/cron.d#g" \
      -e "s#/usr/bin/quillsum-supervise#$supervise#g" \
      -e "s#/usr/share/doc/quillsum/examples#$P/examples#g" \
      -e "s#(^|[^-/.[:alnum:]_])quillsum([^-/.[:alnum:]_]|\$)#\\1$account\\2#g" \
      -e "s#(^|[^-/.[:alnum:]_])quillsum([^-/.[:alnum:]_]|\$)#\\1$account\\2#g"
  }
  mkdir -m 755 "$P/examples" "$P/usr" "$P/usr/local" "$P/usr/local/bin" \
    "$P/etc" "$P/etc/logrotate.d" "$P/var" "$P/var/lib" "$P/var/log" \
    "$P/var/lib/prometheus" "$P/var/lib/prometheus/node-exporter"
  for f in "$examples"/*; do relocate <"$f" >"$P/examples/${f##*/}"; done
  blocks "cron, with a lock" bash | relocate >"$scratch/cron.blocks"
  mapfile -d '' -t block < <(awk 'BEGIN { RS = "#--- end of block\n"; ORS = "\0" } { print }' \
    "$scratch/cron.blocks")
  ((${#block[@]} == 2)) || fail "the cron section has ${#block[@]} bash blocks, want 2"
  bash -e -c "${block[0]}" >"$scratch/cron-setup.log" 2>&1 ||
    fail "the cron set-up failed:"$'\n'"$(cat "$scratch/cron-setup.log")"
  env=$P/etc/quillsum/quillsum.env
  [[ $(stat -c '%U:%G %a' "$env") == "root:$account 640" ]] ||
    fail "$env is $(stat -c '%U:%G %a' "$env")"
  # What the operator edits in the environment file: the rehearsal's values.
  sed -i -e "s#^MYSQL_USER=.*#MYSQL_USER=quillsum#" \
    -e "s#^MYSQL_PASSWORD=.*#MYSQL_PASSWORD='Rehearsal-only-5b1f'#" \
    -e "s#^EXTERNAL_ACCESS_KEY=.*#EXTERNAL_ACCESS_KEY='rehearsal-ak'#" \
    -e "s#^EXTERNAL_SECRET_KEY=.*#EXTERNAL_SECRET_KEY='rehearsal-sk'#" \
    -e "s#^QUILLSUM_API_URL=.*#QUILLSUM_API_URL=$api#" \
    -e "s#^QUILLSUM_MYSQL_URL=.*#QUILLSUM_MYSQL_URL=$mysql#" "$env"
  # The guide's try by hand: row 4 is still missing on the platform.
  bash -c "${block[1]}" >"$scratch/try.log" 2>&1 || true
  grep -qx "status 1" "$scratch/try.log" &&
    grep -q " 停止: 1 条记录失败；" "$scratch/try.log" ||
    fail "the wrapper by hand:"$'\n'"$(cat "$scratch/try.log")"
  sed 's/^/operator: by hand: /' "$scratch/try.log"

  # The cron line's command; as_cron runs a command with cron's environment
  # for a job.
  line=$(grep -E '^[0-9*]' "$P/examples/quillsum.cron")
  read -r _ _ _ _ _ user command <<<"$line"
  [[ $user == "$account" ]] || fail "the cron line runs as '$user'"
  as_cron=(runuser -u "$account" -- env -i SHELL=/bin/sh PATH=/usr/bin:/bin
    HOME="$P/var/lib/quillsum" LOGNAME="$account" /bin/sh -c)
  cron_job() {
    local status=0
    "${as_cron[@]}" "$command" >"$scratch/mail" 2>&1 || status=$?
    echo "$status"
  }
  status=$(cron_job)
  [[ $status == 0 && $(<"$scratch/mail") == "quillsum-backfill ended with status 1 "* ]] ||
    fail "cron job with a failing row: status $status, mail: $(cat "$scratch/mail")"
  admin -e "DELETE FROM t_firmware WHERE id = 4; UPDATE t_firmware SET file_md5 = NULL WHERE id = 2"
  status=$(cron_job)
  [[ $status == 0 && ! -s $scratch/mail ]] ||
    fail "cron job that completes: status $status, mail: $(cat "$scratch/mail")"
  grep -q "汇总 dry_run=false 候选=1 已更新=1 失败=0 跳过=0" "$P/var/log/quillsum/backfill.log" ||
    fail "the log lacks the clean run's summary: $(tail -n 3 "$P/var/log/quillsum/backfill.log")"
  # The lock held by another process, as the previous night's run would.
  lock=$P/var/lib/quillsum/backfill.lock
  [[ -f $lock ]] || fail "the run left no lock file $lock"
  admin -e "UPDATE t_firmware SET file_sha1 = NULL WHERE id = 3"
  spawn holder flock "$lock" sleep 300
  for ((i = 0; ; i++)); do
    [[ -n $(awk -v f=":$(stat -c %i "$lock")" 'substr($6, length($6) - length(f) + 1) == f' /proc/locks) ]] && break
    ((i < 200)) || fail "flock did not take $lock"
    sleep 0.05
  done
  status=$(cron_job)
  [[ $status == 0 && $(<"$scratch/mail") == "quillsum-backfill ended with status 75 "* ]] ||
    fail "cron job while the lock is held: status $status, mail: $(cat "$scratch/mail")"
  [[ $(admin -N -e "SELECT file_sha1 IS NULL FROM t_firmware WHERE id = 3") == 1 ]] ||
    fail "a run started although the lock was held"
  end_spawned holder
  # Once the package is gone, the line does nothing and mails nothing.
  removed=${command//"$supervise"/"$scratch/removed/quillsum-supervise"}
  [[ $removed != "$command" ]] || fail "the cron line does not name $supervise"
  status=0
  "${as_cron[@]}" "$removed" >"$scratch/mail" 2>&1 || status=$?
  [[ $status == 0 && ! -s $scratch/mail ]] ||
    fail "cron job once the package is removed: status $status, mail: $(cat "$scratch/mail")"
  echo "operator: the cron recipe ran as printed, as a throwaway account with cron's environment (statuses 1, 0, 75; silent once the package is removed)"

  # logrotate, as the shipped configuration says (su to the account).
  log=$P/var/log/quillsum/backfill.log
  logrotate --state "$scratch/logrotate.state" --force \
    "$P/etc/logrotate.d/quillsum" >"$scratch/logrotate.log" 2>&1 ||
    fail "logrotate: $(cat "$scratch/logrotate.log")"
  [[ -s $log.1 && ! -s $log ]] || fail "logrotate did not rotate $log"
  echo "operator: logrotate rotated the wrapper's log"

  # --- the monitoring: node_exporter, Pushgateway, Prometheus, alerts ---
  monitoring_run
fi

# --- systemd ---
sd=$scratch/systemd
mkdir -p "$sd/usr/bin" "$sd/etc/systemd/system" "$sd/lib"
cp -a /lib/systemd "$sd/lib/"
cp "$root/usr/bin/quillsum" /usr/bin/logger "$sd/usr/bin/"
cp "$supervise" "$sd/usr/bin/quillsum-supervise"
cp "$examples"/*.service "$examples"/*.timer "$sd/etc/systemd/system/"
systemd-analyze verify --root="$sd" --man=no quillsum-backfill.service \
  quillsum-backfill.timer quillsum-alert@quillsum-backfill.service.service \
  >"$scratch/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
[[ ! -s $scratch/verify.log ]] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
for unit in quillsum-backfill.service quillsum-alert@quillsum-backfill.service.service; do
  systemd-analyze security --offline=true --root="$sd" --threshold=30 "$unit" \
    >"$scratch/security.log" 2>&1 ||
    fail "systemd-analyze security $unit: $(tail -n 3 "$scratch/security.log")"
  tail -n 1 "$scratch/security.log" | sed "s/^→ /operator: /"
done
systemd-analyze calendar "$(sed -n 's/^OnCalendar=//p' "$examples/quillsum-backfill.timer")" \
  >/dev/null || fail "the timer's OnCalendar does not parse"

# --- the rehearsal's clean-up, as printed ---
printf 'S=%s\nR=%s\n%s\n' "$root/usr/share/quillsum-stand-in" "$R" "${block_cleanup}" \
  >"$scratch/cleanup.sh"
bash -e "$scratch/cleanup.sh" >"$scratch/cleanup.log" 2>&1 ||
  fail "the rehearsal's clean-up: $(cat "$scratch/cleanup.log")"
[[ ! -e $R/db ]] || fail "the rehearsal's clean-up left $R/db"
# Gone, or a zombie nobody reaps (its parent, the block's shell, has ended).
pid=$(<"$R/stand-in.pid")
for ((i = 0; ; i++)); do
  read_stat "$pid" || break
  # shellcheck disable=SC2154 # read_stat sets it
  [[ ${stat_fields[0]} != Z ]] || break
  ((i < 100)) || fail "the rehearsal's clean-up left the stand-in running"
  sleep 0.05
done

# --- Kubernetes, the guide's text, the links ---
"$python" "$here/guide.py" cronjob "$examples/quillsum-cronjob.yaml" "$version"
"$python" "$here/guide.py" shows "$guide" "$examples"/*
"$python" "$here/guide.py" links "$doc"
echo "operator: the CronJob, the guide's copies of the examples and its links are sound"
