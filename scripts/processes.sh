# Sourced by the scripts that start helper processes, so that they only ever
# signal what they started themselves. A PID alone does not name a process
# for good: once the process has ended and been reaped, the PID is free for
# any other. The PID with its start time does.
#   spawn NAME COMMAND...   runs COMMAND in the background as the leader of a
#                           new process group; sets NAME to its PID and
#                           NAME_started to its start time
#   spawn_settle            in a trap: completes a spawn the signal cut short
#   end_spawned NAME        ends what spawn started as NAME, with all it started
#   is_process PID STARTED [EXE [ARG]]
#                           whether PID is still that process (running EXE,
#                           with ARG among its arguments)

# Fields 3 on of the stat of process $1 into the array stat_fields (state is
# [0], process group [2], start time [19]), from after the command name, which
# may hold spaces or parentheses. Fails if there is no such process.
read_stat() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a stat_fields <<<"${stat##*) }"
}

# The start time of process $1, in clock ticks since boot.
start_time() {
  read_stat "$1" || return 1
  echo "${stat_fields[19]}"
}

# A zombie has ended: it is no longer the process it was.
is_process() {
  local pid=$1 started=$2 exe=${3:-} arg=${4:-} now
  [[ $pid =~ ^[1-9][0-9]*$ && $started =~ ^[0-9]+$ ]] || return 1
  read_stat "$pid" || return 1
  [[ ${stat_fields[19]} == "$started" && ${stat_fields[0]} != Z ]] || return 1
  if [[ -n $exe ]]; then
    now=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
    [[ ${now% (deleted)} == "$(readlink -f -- "$exe")" ]] || return 1
  fi
  [[ -z $arg ]] ||
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qxF -- "$arg"
}

# Whether any process but a zombie is in process group $1.
group_alive() {
  local f
  for f in /proc/[0-9]*; do
    read_stat "${f#/proc/}" || continue
    [[ ${stat_fields[2]} == "$1" && ${stat_fields[0]} != Z ]] && return 0
  done
  return 1
}

# setsid makes the child a group leader without forking, since a child of a
# non-interactive shell never leads a group already; so $! is the command's
# own PID. A Ctrl-C meant for the caller does not reach the child directly:
# the caller's traps end it, and wait for it.
spawn() {
  local name=$1
  shift
  spawn_last=${!:-}
  spawn_pending=$name
  setsid "$@" </dev/null &
  printf -v "$name" '%s' "$!"
  printf -v "${name}_started" '%s' "$(start_time "$!" || true)"
  spawn_pending=
}

# A trap may run between the fork and the assignments in spawn.
spawn_settle() {
  local name=${spawn_pending:-}
  spawn_pending=
  [[ -n $name ]] || return 0
  if [[ -z ${!name:-} && ${!:-} != "${spawn_last:-}" ]]; then
    printf -v "$name" '%s' "$!"
  fi
  local started=${name}_started
  if [[ -n ${!name:-} && -z ${!started:-} ]]; then
    printf -v "$started" '%s' "$(start_time "${!name}" || true)"
  fi
}

# SIGTERM, then SIGKILL to what is left of the group after 30 s. The leader
# is signalled only while it is still the process spawn started; the group
# only while it has members, for its ID cannot be taken by another group
# until the last of them has gone.
end_spawned() {
  local name=$1 started=${1}_started
  local pid=${!name:-} since=${!started:-} i
  [[ -n $pid ]] || return 0
  if is_process "$pid" "$since"; then kill -TERM "$pid" 2>/dev/null || true; fi
  for ((i = 0; i < 300; i++)); do
    group_alive "$pid" || break
    # Again, in case the child had not yet made its group the first time.
    kill -TERM -- "-$pid" 2>/dev/null || true
    sleep 0.1
  done
  if group_alive "$pid"; then
    echo "process group $pid did not end within 30s; killing it" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  printf -v "$name" '%s' ""
  return 0
}
