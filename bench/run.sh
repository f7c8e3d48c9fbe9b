#!/bin/bash
# Times a verified copy by zelba against the two things a user would do
# without it: cp followed by cmp (a verified copy by hand) and plain cp (no
# proof at all).  The three are alternated round by round on hot-cache
# sources, so that drift of the machine hits all of them alike.
#
#   bench/run.sh [path/to/zelba] [rounds] [sizes in MiB...]
#
# Needs bash, coreutils, awk and GNU time (/usr/bin/time).
set -euo pipefail

zelba=$(realpath "${1:-build/zelba}")
rounds=${2:-7}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256 1024)

scratch=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zelba-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src" "$scratch/out"
cd "$scratch/out"

now() { date +%s%N; }

# Prints the wall time of "$@" in seconds, after removing the copy.
timed() {
  rm -f src.bin
  sync
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

copy_and_compare() { cp --reflink=never ../src/src.bin . && cmp ../src/src.bin src.bin; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%8s %10s %10s %10s %12s %12s %10s %10s\n' \
  "MiB" "zelba s" "cp+cmp s" "cp s" "zelba/cpcmp" "zelba/cp" "ms/MiB" "peak KiB"
for mib in "${sizes[@]}"; do
  head -c "$((mib << 20))" /dev/urandom > ../src/src.bin
  cat ../src/src.bin > /dev/null  # hot cache
  : > "$scratch/z" ; : > "$scratch/cc" ; : > "$scratch/c"
  for ((r = 0; r < rounds; r++)); do
    timed "$zelba" ../src/src.bin >> "$scratch/z"
    timed copy_and_compare >> "$scratch/cc"
    timed cp --reflink=never ../src/src.bin . >> "$scratch/c"
  done
  rm -f src.bin
  peak=$( { /usr/bin/time -f '%M' "$zelba" ../src/src.bin >/dev/null; } 2>&1 | tail -1)
  [ -z "${BENCH_SAMPLES:-}" ] || paste "$scratch/z" "$scratch/cc" "$scratch/c" >&2
  z=$(median < "$scratch/z"); cc=$(median < "$scratch/cc"); c=$(median < "$scratch/c")
  awk -v m="$mib" -v z="$z" -v cc="$cc" -v c="$c" -v p="$peak" 'BEGIN {
    printf "%8d %10.3f %10.3f %10.3f %12.2f %12.2f %10.3f %10d\n", m, z, cc, c, z / cc, z / c, 1000 * z / m, p }'
done
