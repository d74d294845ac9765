#!/usr/bin/env bash
# Dry-run wall time of the real binary for each table layout an operator
# meets, each remedy for the owner index and pages of 100 and 1000, with the
# plan EXPLAIN gives for the candidate query at a mid-run cursor.
#
#   bash bench/database/dry_run_bench.sh [ROUNDS] [LAYOUTS...]
#   bash bench/database/dry_run_bench.sh --report|--summary RAW
#
# ROUNDS (default 3) is how many times each cell runs. Within a layout the
# rounds go through the remedies in a rotated order and alternate the two
# page sizes, so that the machine's drift does not favour one of them. The
# table of each layout is built once; every cell first resets it to the
# primary key alone with no statistics, then applies its remedy. LAYOUTS
# default to all six: nearly-all large-among-small one-in-ten
# one-in-a-hundred rerun small-rerun.
#
# Needs build/release/src/main/quillsum (bash scripts/build.sh). Starts its
# own throwaway MariaDB (scripts/mariadb-throwaway.sh) in a scratch folder
# (2G buffer pool) and stops it on every exit. Progress goes to standard error; a Markdown
# table (medians) to standard output, the single runs to
# $QUILLSUM_BENCH_RAW when set. --report prints that table again from such
# a file, --summary the same medians as one row per layout and page size.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/../.."
root=$PWD

# Medians per cell of the single runs in file $1, in the order measured.
report() {
  echo "| layout (rows, owner's rows, candidates) | remedy | batch | dry run s (median, min–max) | plan at mid-run cursor: type key rows |"
  echo "|---|---|---|---|---|"
  awk -F'\t' '
    { key = $1 "\t" $5 "\t" $6
      if (!(key in n)) { order[++cells] = key; desc[key] = sprintf("%s (%d, %d, %d)", $1, $2, $3, $4) }
      t[key, ++n[key]] = $8
      # InnoDB samples its row estimate, so it moves between rounds: keep
      # each distinct type and key, with the range of the estimate.
      split($9, p, " "); pk = key SUBSEP p[1] " " p[2]
      if (!(pk in lo)) { plan[key] = plan[key] (plan[key] == "" ? "" : " / ") p[1] " " p[2]; lo[pk] = hi[pk] = p[3]; np[key]++; pname[key, np[key]] = pk }
      if (p[3] + 0 < lo[pk] + 0) lo[pk] = p[3]
      if (p[3] + 0 > hi[pk] + 0) hi[pk] = p[3] }
    END {
      for (c = 1; c <= cells; c++) {
        key = order[c]; m = n[key]
        for (i = 1; i <= m; i++) v[i] = t[key, i]
        for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        med = (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
        split(key, k, "\t")
        shown = ""
        for (i = 1; i <= np[key]; i++) {
          pk = pname[key, i]; split(pk, q, SUBSEP)
          shown = shown (i > 1 ? " / " : "") q[2] " " (lo[pk] == hi[pk] ? lo[pk] : lo[pk] "–" hi[pk])
        }
        printf "| %s | %s | %s | %.2f (%.2f–%.2f) | %s |\n", desc[key], k[2], k[3], med / 1000, v[1] / 1000, v[m] / 1000, shown
      }
    }' "$1"
}

# The same medians, one row per layout and page size, one column per remedy.
summary() {
  echo "| layout: owner's share of the rows (candidates) | pages of | primary key alone | INDEX (create_user, id) | the same + PERSISTENT statistics | the index IGNORED | plan with the index, mid-run |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '
    { key = $1 "\t" $6; cell = key "\t" $5
      if (!(key in seen)) { seen[key] = 1; order[++rows] = key
        desc[key] = sprintf("%s: %.1f %% of %d (%d)", $1, 100 * $3 / $2, $2, $4) }
      t[cell, ++n[cell]] = $8
      if ($5 == "index") { split($9, p, " "); plan[key] = p[1] " " p[2] } }
    function median(cell,   m, i, j, x, v) {
      m = n[cell]
      for (i = 1; i <= m; i++) v[i] = t[cell, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
      return ((m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2) / 1000
    }
    END {
      for (r = 1; r <= rows; r++) {
        key = order[r]; split(key, k, "\t")
        printf "| %s | %s | %.2f s | %.2f s | %.2f s | %.2f s | %s |\n", desc[key], k[2],
          median(key "\tpk"), median(key "\tindex"), median(key "\tindex+stats"),
          median(key "\tignored"), plan[key]
      }
    }' "$1"
}

case ${1:-} in
--report | --summary)
  [[ $2 == /* ]] || set -- "$1" "$here/$2"
  "${1#--}" "$2"
  exit
  ;;
esac
rounds=${1:-3}
shift || true
layouts=("$@")
((${#layouts[@]})) || layouts=(nearly-all large-among-small one-in-ten one-in-a-hundred rerun small-rerun)
tool=$root/build/release/src/main/quillsum
[[ -x $tool ]] || {
  echo "dry_run_bench: build first: bash scripts/build.sh" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/quillsum-dry-run-bench.XXXXXX)
db=$scratch/db
cleanup() {
  trap - EXIT INT TERM
  if [[ -e $db ]]; then bash scripts/mariadb-throwaway.sh stop "$db" || true; fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Room for the largest layout (2,000,000 rows), so that every run reads
# from memory.
export QUILLSUM_DB_BUFFER_POOL=${QUILLSUM_DB_BUFFER_POOL:-2G}
bash scripts/mariadb-throwaway.sh start "$db"
admin() {
  mariadb --no-defaults --socket="$db/mysqld.sock" -u"$(id -un)" -N -B zelkova_db "$@"
}
mkdir "$scratch/work"
raw=${QUILLSUM_BENCH_RAW:-$scratch/raw.tsv}
[[ $raw == /* ]] || raw=$here/$raw
: >"$raw"

owner=42
index=idx_create_user_id

# The rows of each layout: SQL over seq (the id) for the owner and for a
# digest column (NULL makes the row a candidate), and the row count.
layout_sql() {
  case $1 in
  nearly-all) # 199,000 of 200,000 rows, all candidates; 50 small owners
    echo "200000|IF(seq % 200 = 0, 1000 + seq % 50, $owner)|NULL" ;;
  large-among-small) # 200,000 candidates, 2,000 owners of 100 rows each
    echo "400000|IF(seq % 2 = 0, $owner, 1000 + seq % 2000)|NULL" ;;
  one-in-ten) # 100,000 candidates in 1,000,000 rows; 97 other owners
    echo "1000000|IF(seq % 10 = 0, $owner, 1000 + seq % 97)|NULL" ;;
  one-in-a-hundred) # 20,000 candidates in 2,000,000 rows; 97 other owners
    echo "2000000|IF(seq % 100 = 0, $owner, 1000 + seq % 97)|NULL" ;;
  rerun) # the large owner above after a run: 2,000 candidates left
    echo "400000|IF(seq % 2 = 0, $owner, 1000 + seq % 2000)|IF(seq % 200 = 0, NULL, REPEAT('f', 32))" ;;
  small-rerun) # the one-in-a-hundred owner after a run: 200 candidates left
    echo "2000000|IF(seq % 100 = 0, $owner, 1000 + seq % 97)|IF(seq % 10000 = 0, NULL, REPEAT('f', 32))" ;;
  *)
    echo "dry_run_bench: unknown layout $1" >&2
    exit 2
    ;;
  esac
}

build_table() {
  local rows owner_sql digest_sql
  IFS='|' read -r rows owner_sql digest_sql <<<"$(layout_sql "$1")"
  admin -e "DROP TABLE IF EXISTS t_firmware"
  admin <sql/t_firmware.sql
  admin -e "ALTER TABLE t_firmware DROP INDEX $index;
    INSERT INTO t_firmware SELECT seq, $owner_sql, 'zone-a', 'bucket-1',
      CONCAT('/firmware/', seq DIV 1000, '/'), CONCAT('fw-', seq, '.bin'),
      CONCAT('key-', seq), $digest_sql, REPEAT('a', 40), REPEAT('b', 64),
      REPEAT('c', 128), '2024-05-06 07:08:09.120' FROM seq_1_to_$rows;"
}

# Back to the primary key alone, with neither InnoDB's nor the
# engine-independent statistics of an earlier cell, then the remedy.
apply_remedy() {
  admin -e "DELETE FROM mysql.table_stats WHERE db_name = 'zelkova_db' AND table_name = 't_firmware';
    DELETE FROM mysql.column_stats WHERE db_name = 'zelkova_db' AND table_name = 't_firmware';
    DELETE FROM mysql.index_stats WHERE db_name = 'zelkova_db' AND table_name = 't_firmware';
    FLUSH TABLES t_firmware;
    ALTER TABLE t_firmware DROP INDEX IF EXISTS $index;"
  [[ $1 == pk ]] || admin -e "ALTER TABLE t_firmware ADD INDEX $index (create_user, id)"
  admin -e "ANALYZE TABLE t_firmware" >/dev/null
  case $1 in
  index+stats)
    admin -e "ANALYZE TABLE t_firmware PERSISTENT FOR COLUMNS () INDEXES ($index)" >/dev/null
    ;;
  ignored) admin -e "ALTER TABLE t_firmware ALTER INDEX $index IGNORED" ;;
  esac
}

candidate_where="create_user = $owner AND (TRIM(COALESCE(file_md5, '')) = '' OR TRIM(COALESCE(file_sha1, '')) = '' OR TRIM(COALESCE(file_sha256, '')) = '' OR TRIM(COALESCE(file_sha512, '')) = '')"

# type/key/rows of the candidate query at cursor $1 with LIMIT $2.
plan() {
  admin -e "EXPLAIN SELECT id, storage_zone, bucket_name, file_path, file_name, file_key, modify_time FROM t_firmware WHERE $candidate_where AND id > $1 ORDER BY id LIMIT $2" |
    awk -F'\t' '{ printf "%s %s %s", $4, $6, $9 }'
}

dry_run() { # batch size; prints seconds and the candidate count
  local start end summary
  start=$(date +%s%N)
  (cd "$scratch/work" &&
    MYSQL_USER=quill MYSQL_PASSWORD=$(cat "$db/password") \
      EXTERNAL_ACCESS_KEY=bench EXTERNAL_SECRET_KEY=bench \
      "$tool" --api_url http://127.0.0.1:9 --mysql_url "127.0.0.1:$(cat "$db/port")" \
      --owner_id $owner --dry_run --batch_size "$1" 2>"$scratch/run.log")
  end=$(date +%s%N)
  summary=$(tail -n 1 "$scratch/run.log")
  [[ $summary =~ 候选=([0-9]+) ]] || {
    echo "dry_run_bench: no summary: $summary" >&2
    exit 1
  }
  echo "$(((end - start) / 1000000)) ${BASH_REMATCH[1]}"
}

remedies=(pk index index+stats ignored)
echo "dry_run_bench: $(nproc) CPUs, $(admin -e 'SELECT VERSION()'), $rounds rounds" >&2
for layout in "${layouts[@]}"; do
  echo "dry_run_bench: building $layout" >&2
  build_table "$layout"
  IFS=$'\t' read -r total mine candidates mid <<<"$(admin -e "SELECT COUNT(*), SUM(create_user = $owner), SUM($candidate_where),
    (SELECT id FROM t_firmware WHERE $candidate_where ORDER BY id LIMIT 1 OFFSET $(($(admin -e "SELECT COUNT(*) FROM t_firmware WHERE $candidate_where") / 2))) FROM t_firmware")"
  echo "dry_run_bench: $layout: $total rows, $mine of owner $owner, $candidates candidates, mid-run cursor $mid" >&2
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < ${#remedies[@]}; i++)); do
      remedy=${remedies[$(((i + r) % ${#remedies[@]}))]}
      apply_remedy "$remedy"
      if ((r % 2)); then batches=(1000 100); else batches=(100 1000); fi
      for batch in "${batches[@]}"; do
        read -r ms found <<<"$(dry_run "$batch")"
        ((found == candidates)) || {
          echo "dry_run_bench: $layout $remedy: found $found of $candidates" >&2
          exit 1
        }
        p=$(plan "$mid" "$batch")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$layout" "$total" "$mine" \
          "$candidates" "$remedy" "$batch" "$r" "$ms" "$p" "$(plan 0 "$batch")" >>"$raw"
        echo "dry_run_bench: $layout $remedy batch=$batch round=$r: $ms ms, mid-run plan $p" >&2
      done
    done
  done
done


report "$raw"
