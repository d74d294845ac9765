#!/bin/sh
# Stands in for quillsum-supervise in the package check only while the
# package does not carry it yet: the recipes call the supervisor, and this
# does the two things of its interface that they rely on, the lock (held
# already: status 75, nothing started) and passing the tool's options and
# status through. Every other supervisor option is accepted and ignored.
set -eu
lock=
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    --lock_file=*) lock=${1#--lock_file=} ;;
    *) ;;
  esac
  shift
done
tool=$(dirname "$0")/quillsum
if [ -n "$lock" ]; then
  exec flock --nonblock --conflict-exit-code 75 "$lock" "$tool" "$@"
fi
exec "$tool" "$@"
