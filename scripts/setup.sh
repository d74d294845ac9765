#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the
# benchmarks need. Safe to run again: only missing packages are fetched, and
# the package lists are refreshed at most once per call.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libnghttp2-dev libssl-dev openssl
  libmariadb-dev mariadb-server mariadb-client
  rapidjson-dev libfmt-dev
  libgtest-dev libgmock-dev
  nghttp2-proxy
  procps time curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The distribution's server must not keep running or start at boot: the tests
# and the demo start throwaway servers of their own on free ports.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now mariadb >/dev/null 2>&1 || true
fi
service mariadb stop >/dev/null 2>&1 || true
