#!/usr/bin/env bash
# Writes a manual page, gzip-compressed, from a template and the usage listing
# that the built program (quillsum, quillsum-supervise) prints for --help, so
# that the page's OPTIONS section is always the program's own text.
#
# Usage: scripts/manpage.sh TOOL TEMPLATE VERSION OUT
#   TOOL      the built binary, run once with --help; it prints "Usage of
#             NAME:", then per option "  -name [kind]" and "    <tab>help"
#   TEMPLATE  roff with the lines @OPTIONS@ and the words @VERSION@ and
#             @DATE@ (the latest entry's date in packaging/debian/changelog)
#   OUT       the .gz to write (replaced whole, via rename)
set -euo pipefail
(($# == 4)) || {
  echo "usage: $0 TOOL TEMPLATE VERSION OUT" >&2
  exit 2
}
tool=$1 template=$2 version=$3 out=$4

usage=$("$tool" --help 2>&1 >/dev/null)
[[ $usage =~ ^Usage\ of\ [a-z-]+: ]] || {
  echo "manpage: $tool --help printed no usage listing" >&2
  exit 1
}

# "  -name kind" then "    <tab>help": one .TP entry each. Dashes are \-,
# a backslash is \e, and a help line can never start a roff request.
options=$(printf '%s\n' "$usage" | tail -n +2 | LC_ALL=C.UTF-8 awk '
  function roff(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
  /^  -/ {
    sub(/^  -/, "")
    n = split($0, f, " ")
    print ".TP"
    if (n > 1) printf ".BI \\-%s \" %s\"\n", roff(f[1]), f[2]
    else printf ".B \\-%s\n", roff(f[1])
    next
  }
  /^    \t/ { sub(/^    \t/, ""); print "\\&" roff($0); next }
  { print "manpage: unexpected usage line: " $0 > "/dev/stderr"; exit 1 }
')

# The page's date is that of the package's latest changelog entry, so that
# a rebuild makes the same page.
changelog=$(dirname "$0")/../packaging/debian/changelog
date=$(sed -n 's/^ -- .*>  //p;T;q' "$changelog")
date=$(LC_ALL=C date -u -d "$date" +%F) || {
  echo "manpage: no date in $changelog's latest entry" >&2
  exit 1
}

tmp=$out.tmp.$$
trap 'rm -f -- "$tmp"' EXIT
while IFS= read -r line; do
  if [[ $line == "@OPTIONS@" ]]; then
    printf '%s\n' "$options"
  else
    line=${line//@VERSION@/$version}
    printf '%s\n' "${line//@DATE@/$date}"
  fi
done <"$template" | gzip -9n >"$tmp"
mv -f -- "$tmp" "$out"
