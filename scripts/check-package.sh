#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh and checks them: file
# names and version, control fields, exactly the expected files (so no test
# binary slips in), manual pages with a date that read within 80 columns,
# lintian (no error or warning), that the binaries start, and the operator's
# guide followed with the packaged files (tests/package/operator.sh: the
# rehearsal, the cron recipe, logrotate, the monitoring with a real
# node_exporter, Pushgateway and Prometheus and every live row of the alert
# table, the systemd units, the Kubernetes manifest, the guide's copies and
# links).
#
# As root, on a host where neither package is known to dpkg, it also installs
# both with dpkg -i, runs the installed quillsum --help, removes both with
# dpkg -r and checks that none of their files is left; the guide is followed
# with the installed packages. Otherwise both run from a copy extracted with
# dpkg-deb -x, so that an installed quillsum is never replaced or removed. Either way the host is left as it
# was found, also when interrupted.
#
# Usage: scripts/check-package.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}

fail() {
  echo "check-package: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillsum-package.XXXXXX")
installed=() # the packages this script has (maybe partly) installed
cleanup() {
  trap '' INT TERM HUP # finish the clean-up whatever arrives now
  if ((${#installed[@]} > 0)); then
    dpkg -r "${installed[@]}" >"$scratch/remove.log" 2>&1 ||
      echo "check-package: could not remove ${installed[*]} (dpkg -r):" \
        "$(cat "$scratch/remove.log")" >&2
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

bash scripts/package.sh "$dir" >"$scratch/debs"
mapfile -t debs <"$scratch/debs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
tool=$dir/quillsum_${version}_${arch}.deb
standin=$dir/quillsum-stand-in_${version}_${arch}.deb
[[ -n $version && ${#debs[@]} -eq 2 && -f $tool && -f $standin ]] ||
  fail "expected $tool and $standin, package.sh made: ${debs[*]}"

# expect_field DEB FIELD PATTERN: the control field matches the bash pattern.
expect_field() {
  local got
  got=$(dpkg-deb -f "$1" "$2")
  # shellcheck disable=SC2053 # $3 is a pattern on purpose
  [[ $got == $3 ]] || fail "$1: $2 is '$got', want '$3'"
}
for deb in "$tool" "$standin"; do
  expect_field "$deb" Version "$version"
  expect_field "$deb" Architecture "$arch"
  expect_field "$deb" Maintainer "?*<?*@?*>"
  expect_field "$deb" Description "?*"
  expect_field "$deb" Depends "*libc6 (>= *"
  expect_field "$deb" Depends "*libssl3 (>= *"
done
expect_field "$tool" Package quillsum
expect_field "$tool" Section database
expect_field "$tool" Depends "*libcurl4 (>= *"
expect_field "$tool" Depends "*libmariadb3 (>= *"
expect_field "$standin" Package quillsum-stand-in

# expect_files DEB PATH...: the package holds exactly these files.
expect_files() {
  local deb=$1
  shift
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$scratch/got"
  printf './%s\n' "$@" | sort >"$scratch/want"
  diff -u "$scratch/want" "$scratch/got" >"$scratch/diff" ||
    fail "$deb holds other files than expected:"$'\n'"$(cat "$scratch/diff")"
}
doc=usr/share/doc/quillsum
docs=("$doc/README.md" "$doc/sql/t_firmware.sql" "$doc/copyright"
  "$doc/changelog.gz" usr/share/man/man1/quillsum.1.gz)
for f in docs/*.md docs/*.yml; do
  [[ -e $f ]] && docs+=("$doc/docs/${f#docs/}")
done
for f in bench/*/RESULTS.md; do docs+=("$doc/$f"); done
for f in packaging/examples/*; do docs+=("$doc/examples/${f##*/}"); done
expect_files "$tool" usr/bin/quillsum usr/bin/quillsum-supervise \
  usr/share/man/man1/quillsum-supervise.1.gz "${docs[@]}"
share=usr/share/quillsum-stand-in
expect_files "$standin" usr/bin/quillsum-stand-in usr/bin/digest_rate \
  "$share/mariadb-throwaway.sh" "$share/processes.sh" "$share/t_firmware.sql" \
  usr/share/doc/quillsum-stand-in/README.md \
  usr/share/doc/quillsum-stand-in/copyright \
  usr/share/doc/quillsum-stand-in/changelog.gz \
  usr/share/man/man1/quillsum-stand-in.1.gz usr/share/man/man1/digest_rate.1.gz

# Every manual page has a date and reads within 80 columns, Chinese
# characters counted two wide, as a terminal shows them.
for deb in "$tool" "$standin"; do
  mkdir -p "$scratch/pages"
  dpkg-deb -x "$deb" "$scratch/pages"
done
for page in "$scratch"/pages/usr/share/man/man1/*.1.gz; do
  zcat "$page" | grep -Eq '^\.TH [^ ]+ 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" ' ||
    fail "${page##*/} has no date in its .TH line"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$scratch/man.err" |
    /usr/bin/python3 -c '
import sys, unicodedata
wide = [l for l in sys.stdin.read().splitlines()
        if sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in l) > 80]
sys.exit("\n".join(wide) if wide else 0)' 2>"$scratch/man.wide" ||
    fail "${page##*/} has lines wider than 80 columns: $(cat "$scratch/man.wide")"
  [[ ! -s $scratch/man.err ]] || fail "man ${page##*/}: $(cat "$scratch/man.err")"
done
rm -rf -- "$scratch/pages"

# The Debian changelog's latest entry is this version.
zcat -f "$dir/changelog.gz" | head -n 1 | grep -q "^quillsum ($version) " ||
  fail "packaging/debian/changelog does not start with version $version"
# Errors and warnings fail; info tags are explained in the guide's notes.
lintian --fail-on error,warning "$tool" "$standin" >"$scratch/lintian" 2>&1 ||
  fail "lintian:"$'\n'"$(grep -v 'root privileges' "$scratch/lintian")"

# expect_runs ROOT: the binaries under ROOT/usr/bin start and answer.
expect_runs() {
  local status=0
  "$1/usr/bin/quillsum" --help >"$scratch/out" 2>"$scratch/err" || status=$?
  [[ $status -eq 0 && ! -s $scratch/out ]] ||
    fail "$1/usr/bin/quillsum --help: status $status, stdout $(wc -c <"$scratch/out") bytes"
  [[ $(head -n 1 "$scratch/err") == "Usage of quillsum:" ]] ||
    fail "$1/usr/bin/quillsum --help printed: $(head -n 3 "$scratch/err")"
  # The supervisor answers, and finds the tool beside itself: the tool's
  # --help after "--" prints the tool's usage and ends with status 0.
  status=0
  "$1/usr/bin/quillsum-supervise" --help >"$scratch/out" 2>"$scratch/err" || status=$?
  [[ $status -eq 0 && $(head -n 1 "$scratch/err") == "Usage of quillsum-supervise:" ]] ||
    fail "$1/usr/bin/quillsum-supervise --help: status $status: $(head -n 3 "$scratch/err")"
  status=0
  # The supervisor's own line (its version and the tool it runs) comes
  # first.
  "$1/usr/bin/quillsum-supervise" -- --help >"$scratch/out" 2>"$scratch/err" || status=$?
  [[ $status -eq 0 && $(grep -v '^[0-9/]* [0-9:]* 监督: ' "$scratch/err" | head -n 1) == "Usage of quillsum:" ]] ||
    fail "$1/usr/bin/quillsum-supervise -- --help: status $status: $(head -n 3 "$scratch/err")"
  # Without arguments the stand-in prints its usage and ends with status 2.
  status=0
  "$1/usr/bin/quillsum-stand-in" >/dev/null 2>"$scratch/err" || status=$?
  [[ $status -eq 2 && $(head -n 1 "$scratch/err") == "usage: quillsum-stand-in "* ]] ||
    fail "$1/usr/bin/quillsum-stand-in: status $status: $(head -n 3 "$scratch/err")"
  "$1/usr/bin/digest_rate" 1048576 >"$scratch/out" 2>"$scratch/err" &&
    [[ $(<"$scratch/out") =~ ^[1-9][0-9]*$ ]] ||
    fail "$1/usr/bin/digest_rate 1048576 printed: $(cat "$scratch/out" "$scratch/err")"
}

known() { # the package is in dpkg's database in any state
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) =~ ^(.+)$ &&
    ${BASH_REMATCH[1]} != not-installed ]]
}

if [[ $(id -u) -eq 0 ]] && ! known quillsum && ! known quillsum-stand-in; then
  installed=(quillsum quillsum-stand-in)
  dpkg -i "$tool" "$standin" >"$scratch/install.log" 2>&1 ||
    fail "dpkg -i failed:"$'\n'"$(cat "$scratch/install.log")"
  expect_runs ""
  bash tests/package/operator.sh ""
  dpkg -r quillsum quillsum-stand-in >"$scratch/remove.log" 2>&1 ||
    fail "dpkg -r failed:"$'\n'"$(cat "$scratch/remove.log")"
  installed=()
  if known quillsum || known quillsum-stand-in; then
    fail "dpkg still knows the packages after dpkg -r"
  fi
  for f in /usr/bin/quillsum /usr/bin/quillsum-stand-in /usr/bin/digest_rate \
    /usr/bin/quillsum-supervise /usr/share/quillsum-stand-in \
    /usr/share/man/man1/quillsum.1.gz /usr/share/man/man1/quillsum-supervise.1.gz \
    /usr/share/man/man1/digest_rate.1.gz \
    /usr/share/doc/quillsum /usr/share/doc/quillsum-stand-in; do
    [[ ! -e $f ]] || fail "$f is left after dpkg -r"
  done
  echo "check-package: $tool and $standin install, run and remove cleanly"
else
  dpkg-deb -x "$tool" "$scratch/root"
  dpkg-deb -x "$standin" "$scratch/root"
  expect_runs "$scratch/root"
  bash tests/package/operator.sh "$scratch/root"
  echo "check-package: $tool and $standin are sound (run from an extracted copy;" \
    "installing needs root and no quillsum package on the host)"
fi
