#!/usr/bin/env bash
# The alert rules do what the guide's alert table says: every row becomes a
# promtool rule test (tests/package/alert_cases.py) on the metrics that
# ending leaves, with faked time for the rows that need hours.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillsum-alert-rules.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
promtool check rules docs/quillsum-alerts.yml >/dev/null
/usr/bin/python3 tests/package/alert_cases.py promtool docs/operations.md \
  docs/quillsum-alerts.yml "$scratch/cases.yml"
promtool test rules "$scratch/cases.yml" >"$scratch/out" 2>&1 || {
  cat "$scratch/out" >&2
  exit 1
}
echo "alert_rules: $(grep -c '^- interval:' "$scratch/cases.yml") rows of the guide's alert table hold under promtool test rules"
