#!/usr/bin/env bash
# A short tour of quillsum on a throwaway setup: installs what is missing,
# builds, starts a scratch MariaDB and the platform stand-in on loopback,
# fills t_firmware with sample rows whose files the stand-in serves, and runs
# the tool: first a dry run, then a real run, then a second real run that
# finds nothing left, then a supervised run (quillsum-supervise) of a few
# rows made to lack their digests again, with its metrics file. Everything
# is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing and building"
bash scripts/setup.sh test
bash scripts/build.sh --target quillsum quillsum-supervise quillsum-stand-in >/dev/null
bin=$repo/build/release/src/main/quillsum
supervise=$repo/build/release/src/supervise/quillsum-supervise
standin=$repo/build/release/src/stand_in/quillsum-stand-in
echo "built $bin"

source scripts/scratch-env.sh

step "Starting a throwaway MariaDB on a free loopback port"
scratch_start demo

owner=1817807339049136130 # the default --owner_id
step "Making sample files and the t_firmware rows that point at them"
mkdir -p "$work/files"
# name, size in bytes, chunk size the platform reports, key kept in the row?
samples=(
  "empty.bin 0 4194304 yes"
  "one-byte.bin 1 4194304 yes"
  "boot.img 4096 4194304 yes"
  "exactly-one-chunk.bin 1048576 1048576 yes"
  "kernel.bin 3145735 1048576 yes"
  "rootfs.squashfs 25165824 4194304 yes"
  "key-from-platform.bin 2500000 1048576 no"
  "固件-中文名.bin 65537 4194304 yes"
  "a&b=c.bin 777 4194304 yes"
)
for i in $(seq 1 21); do samples+=("patch-$i.bin $((i * 9973)) 65536 yes"); done

manifest="{\"files\":["
id=0
values=()
for s in "${samples[@]}"; do
  read -r name size chunk keyed <<<"$s"
  id=$((id + 1))
  head -c "$size" /dev/urandom >"$work/files/$id"
  key="key-$id"
  [[ $id -gt 1 ]] && manifest+=","
  manifest+="{\"id\":\"$id\",\"bucket\":\"firmware\",\"zone\":\"cn-north\",\"path\":\"/releases/2026\",\"name\":\"$name\",\"key\":\"$key\",\"chunk_size\":$chunk,\"content\":{\"file\":\"$work/files/$id\"}}"
  keysql="'$key'"
  [[ $keyed == no ]] && keysql=NULL
  values+=("($id, $owner, 'cn-north', '/firmware', '/releases/2026', '$name', $keysql, '2026-01-02 03:04:05.678')")
done
manifest+="]}"
printf '%s' "$manifest" >"$work/manifest.json"

sql <sql/t_firmware.sql
sql <<SQL
INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name, file_path, file_name, file_key, modify_time) VALUES
$(IFS=,; echo "${values[*]}");
-- Another owner's row and a row that is already complete: neither is touched.
INSERT INTO t_firmware VALUES
  (500, 99, 'cn-north', '/firmware', '/releases/2026', 'other-owner.bin', 'key-x', NULL, NULL, NULL, NULL, '2026-01-02 03:04:05.678'),
  (501, $owner, 'cn-north', '/firmware', '/releases/2026', 'done.bin', 'key-y',
   'd41d8cd98f00b204e9800998ecf8427e', 'da39a3ee5e6b4b0d3255bfef95601890afd80709',
   'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
   'cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e',
   '2025-12-31 23:59:59.000');
SQL
echo "$((${#samples[@]} + 2)) rows; ${#samples[@]} files in $work/files"

step "Starting the platform stand-in"
access=demo-access
secret=$(head -c 18 /dev/urandom | base64)
scratch_standin "$work/manifest.json" "$access" "$secret" "$owner"
echo "platform API at $api"

show_rows() {
  sql -t -e "SELECT id, create_user, file_name, file_key,
      LEFT(file_md5, 12) AS md5, LEFT(file_sha256, 12) AS sha256,
      modify_time FROM t_firmware ORDER BY id"
}
step "The table before the run"
show_rows

# The platform credentials go in the defaults file of the working directory
# (environment variables or options would do too); the database account
# comes from the environment, which with_db_account fills in from what the
# throwaway server's start wrote.
mkdir -p "$work/run"
printf '{"EXTERNAL_ACCESS_KEY": "%s", "EXTERNAL_SECRET_KEY": "%s"}\n' \
  "$access" "$secret" >"$work/run/.auth-defaults.json"
chmod 600 "$work/run/.auth-defaults.json"
quillsum() {
  (cd "$work/run" && with_db_account "$bin" --api_url "$api" \
    --mysql_url "127.0.0.1:$db_port" "$@")
}

step "Dry run: list and count the candidates, download nothing"
echo "\$ quillsum --api_url $api --mysql_url 127.0.0.1:$db_port --dry_run"
quillsum --dry_run --batch_size 10 || true

step "Real run with 4 workers"
echo "\$ quillsum --api_url $api --mysql_url 127.0.0.1:$db_port --workers 4"
status=0
quillsum --workers 4 || status=$?
echo "exit status $status"

step "The table after the run"
show_rows

step "Checking every written digest against the coreutils tools"
bad=0
for i in $(seq 1 ${#samples[@]}); do
  f=$work/files/$i
  want="$(md5sum <"$f" | cut -d' ' -f1) $(sha1sum <"$f" | cut -d' ' -f1) $(sha256sum <"$f" | cut -d' ' -f1) $(sha512sum <"$f" | cut -d' ' -f1)"
  got=$(sql -N -B -e "SELECT CONCAT_WS(' ', file_md5, file_sha1, file_sha256, file_sha512) FROM t_firmware WHERE id = $i")
  [[ $got == "$want" ]] || { echo "row $i: digests differ"; bad=$((bad + 1)); }
done
echo "${#samples[@]} rows checked, $bad mismatches"

step "A second run finds nothing left to do"
quillsum --workers 4

step "A supervised run, with a metrics file"
# Five rows lose their digests again, so that there is something to do.
sql -e "UPDATE t_firmware SET file_md5 = NULL, file_sha1 = NULL, file_sha256 = NULL,
  file_sha512 = NULL WHERE id BETWEEN 1 AND 5"
mkdir -p "$work/metrics"
metrics=$work/metrics/quillsum.prom
echo "\$ quillsum-supervise --tool $bin --count_first --metrics_file $metrics -- --api_url $api --mysql_url 127.0.0.1:$db_port --owner_id $owner --workers 4"
supervised_status=0
(cd "$work/run" && with_db_account "$supervise" --tool "$bin" --count_first \
  --metrics_file "$metrics" -- --api_url "$api" --mysql_url "127.0.0.1:$db_port" \
  --owner_id "$owner" --workers 4) || supervised_status=$?
echo "exit status $supervised_status"

step "Its metrics file (what node_exporter's textfile collector reads), without the HELP and TYPE lines"
grep -v '^#' "$metrics"
if command -v promtool >/dev/null; then
  promtool check metrics <"$metrics" && echo "promtool check metrics: no problems"
fi

step "Done"
stats=$(curl -s "$api/_stats")
echo "the platform stand-in saw $(grep -o '"requests":[0-9]*' <<<"$stats" | cut -d: -f2) signed requests over $(grep -o '"connections":[0-9]*' <<<"$stats" | cut -d: -f2) connections, $(grep -o '"rejected":[0-9]*' <<<"$stats" | cut -d: -f2) rejected"
[[ $status -eq 0 && $bad -eq 0 && $supervised_status -eq 0 ]]
