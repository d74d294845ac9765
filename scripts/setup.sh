#!/usr/bin/env bash
# Installs the missing Debian packages of the named groups:
#   build    the compiler, CMake and the -dev libraries: all that building
#            the tool needs
#   package  build, and what CPack's DEB generator runs (dpkg-shlibdeps and
#            file)
#   test     package, and what the tests, the demo, the benchmarks and the
#            fuzz build add, among them a MariaDB server, what the package
#            check runs on the packaged recipes (lintian, logrotate,
#            systemd-analyze, PyYAML), and prometheus, whose promtool checks
#            the supervisor's metrics and alert rules
# With no group it does test, everything. As root the missing packages are
# installed, the package lists refreshed at most once; otherwise it lists what
# is missing and fails if anything is.
#
# It never starts, stops or reconfigures a service: the host may run a
# database of its own, and the tests and the demo start throwaway servers
# instead. So that installing mariadb-server or prometheus does not start
# the packaged service, a policy-rc.d that refuses every start is in place
# while apt-get runs, unless the host already has one of its own, which is
# left as it is.
#
# Usage: scripts/setup.sh [build|package|test]...
set -euo pipefail

build=(build-essential cmake pkg-config libcurl4-openssl-dev libnghttp2-dev
  libssl-dev libmariadb-dev rapidjson-dev libfmt-dev)
package=("${build[@]}" file)
test=("${package[@]}" libgtest-dev libgmock-dev mariadb-server mariadb-client
  nghttp2-proxy procps time curl openssl git clang-16 libclang-rt-16-dev
  tzdata lintian logrotate systemd python3-yaml prometheus
  prometheus-node-exporter prometheus-pushgateway)

(($# > 0)) || set -- test
packages=()
for group in "$@"; do
  case $group in
    build) packages+=("${build[@]}") ;;
    package) packages+=("${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *)
      echo "setup: unknown group '$group'; usage: $0 [build|package|test]..." >&2
      exit 2
      ;;
  esac
done

find_missing() {
  missing=()
  local p
  for p in "${packages[@]}"; do
    [[ " ${missing[*]} " == *" $p "* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}
find_missing
((${#missing[@]} > 0)) || exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

# One install at a time (two demos started at once, say): otherwise the first
# would remove its policy-rc.d while the second still installs. The lock is
# on this script itself, so it leaves no file behind.
exec 9<"${BASH_SOURCE[0]}"
flock 9
find_missing
((${#missing[@]} > 0)) || exit 0

# invoke-rc.d and deb-systemd-invoke ask this file before starting a service;
# 101 means "not allowed". It is created only where none exists (noclobber
# opens it exclusively) and removed only while it still holds what was
# written here, so a policy the host keeps for itself is never touched.
policy=/usr/sbin/policy-rc.d
policy_text="#!/bin/sh
# Written by quillsum's scripts/setup.sh (pid $$) for one apt-get install;
# it refuses to start services and is removed when that install ends.
exit 101"
policy_ours=
remove_policy() {
  if [[ -n $policy_ours && "$(cat "$policy" 2>/dev/null)" == "$policy_text" ]]; then
    rm -f -- "$policy"
  fi
  policy_ours=
}
trap remove_policy EXIT
trap 'remove_policy; trap - INT; kill -INT $$' INT
trap 'remove_policy; trap - TERM; kill -TERM $$' TERM
trap 'remove_policy; trap - HUP; kill -HUP $$' HUP

if [[ -e $policy || -L $policy ]]; then
  echo "setup: keeping the host's own $policy" >&2
elif (set -o noclobber && printf '%s\n' "$policy_text" >"$policy") 2>/dev/null; then
  policy_ours=1
  chmod 755 "$policy"
else
  echo "setup: could not write $policy; not installing, so no service starts" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Waits for an apt or dpkg that someone else runs instead of failing.
wait_lock=(-o DPkg::Lock::Timeout=600)
apt-get "${wait_lock[@]}" update
apt-get "${wait_lock[@]}" install -y --no-install-recommends "${missing[@]}"
