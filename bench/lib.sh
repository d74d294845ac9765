# Sourced first by the benchmarks that run the built binaries against a
# throwaway MariaDB and the platform stand-in on loopback, so that they build
# and set up alike; it brings in scripts/scratch-env.sh, whose traps stop and
# remove all of it however the benchmark ends. On sourcing it moves to the
# checkout's top and sets repo, and bench_dir to the build folder: build/bench
# or $QUILLSUM_BENCH_BUILD_DIR.
#   bench_build DIR JOBS [-DNAME=VALUE...] TARGET...
#        a Release build (-O3, as packaged) with the stand-in in DIR, of
#        TARGETs with JOBS jobs; sets build (DIR, absolute), bin, supervise
#        and standin
#   bench_small_files ROWS OWNER
#        ROWS rows of OWNER, each its own 8-byte file, in the table and the
#        stand-in (started; sets api); the tools run in $work/run
#   bench_ab_files BIG_MiB
#        the two row sets the A/B runs take turns over, in the stand-in's
#        manifest and the table's schema: one file of BIG_MiB in one chunk
#        ("big") and 32 of 32 MiB in chunks of 4 MiB ("medium"); sets owner,
#        medium, medium_size and big_size; ab_load_rows big|medium fills the
#        table with one of them, none hashed
#   cpu_model   this machine's CPU, for the figures' heading

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
bench_dir=${QUILLSUM_BENCH_BUILD_DIR:-build/bench}
source scripts/scratch-env.sh

bench_build() {
  local dir=$1 jobs=$2
  shift 2
  local options=()
  while [[ ${1:-} == -D* ]]; do
    options+=("$1")
    shift
  done
  # Once per benchmark, however many trees it builds.
  if [[ -z ${bench_packages_checked:-} ]]; then
    bash scripts/setup.sh test
    bench_packages_checked=1
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DQUILLSUM_STAND_IN=ON "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@" >/dev/null
  build=$(cd "$dir" && pwd)
  bin=$build/src/main/quillsum
  supervise=$build/src/supervise/quillsum-supervise
  standin=$build/src/stand_in/quillsum-stand-in
}

# seeded_files PREFIX COUNT SIZE [CHUNK]: the manifest entries PREFIX1 to
# PREFIX<COUNT>, comma-separated, under the path /PREFIX; each a file of
# SIZE bytes that the stand-in makes from its number as the seed, so that
# none is held anywhere, offered in chunks of CHUNK bytes when given.
seeded_files() {
  local prefix=$1 count=$2 size=$3 chunked='' i sep=''
  [[ -n ${4:-} ]] && chunked="\"chunk_size\":$4,"
  for ((i = 1; i <= count; i++)); do
    printf '%s{"id":"%s%d","bucket":"b","zone":"z","path":"/%s","name":"%s%d","key":"k%s%d",%s"content":{"seed":%d,"size":%d}}' \
      "$sep" "$prefix" "$i" "$prefix" "$prefix" "$i" "$prefix" "$i" \
      "$chunked" "$i" "$size"
    sep=,
  done
}

bench_small_files() {
  local rows=$1 owner=$2 i manifest='{"files":[' values=()
  mkdir -p "$work/run"
  printf 'firmware' >"$work/content"
  for i in $(seq 1 "$rows"); do
    [[ $i -gt 1 ]] && manifest+=','
    manifest+="{\"id\":\"$i\",\"bucket\":\"b\",\"zone\":\"z\",\"path\":\"/p\",\"name\":\"$i.bin\",\"key\":\"k$i\",\"content\":{\"file\":\"$work/content\"}}"
    values+=("($i, $owner, 'z', '/b', '/p', '$i.bin', 'k$i', '2026-01-02 03:04:05')")
  done
  printf '%s]}' "$manifest" >"$work/manifest.json"
  sql <sql/t_firmware.sql
  # On standard input: many rows do not fit in one argument.
  printf 'INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
  file_path, file_name, file_key, modify_time) VALUES %s;\n' \
    "$(IFS=,; echo "${values[*]}")" | sql
  scratch_standin "$work/manifest.json" bench-access bench-secret "$owner"
}

bench_ab_files() {
  owner=7
  medium=32
  medium_size=$((32 << 20))
  big_size=$(($1 << 20))
  {
    printf '{"files":['
    printf '{"id":"g1","bucket":"b","zone":"z","path":"/g","name":"g1","key":"kg1","chunk_size":%d,"content":{"seed":99,"size":%d}}' \
      "$big_size" "$big_size"
    printf ','
    seeded_files m "$medium" "$medium_size" $((4 << 20))
    printf ']}'
  } >"$work/manifest.json"
  sql <sql/t_firmware.sql
}

ab_load_rows() {
  sql -N -B -e "DELETE FROM t_firmware"
  if [[ $1 == big ]]; then
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      VALUES (1, $owner, 'z', 'b', '/g', 'g1', 'kg1', '2026-01-01 00:00:00')"
  else
    sql -N -B -e "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name,
      file_path, file_name, file_key, modify_time)
      SELECT seq, $owner, 'z', 'b', '/m', CONCAT('m', seq), CONCAT('km', seq),
      '2026-01-01 00:00:00' FROM seq_1_to_$medium"
  fi
}

# median [VALUE...]: the median of the values given, or else of those on
# standard input, one a line; for an even count, the mean of the middle two.
median() {
  { if (($#)); then printf '%s\n' "$@"; else cat; fi; } | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

cpu_model() { grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'; }
