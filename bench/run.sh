#!/bin/bash
# Times a proved copy by zelba against the floor (bench/floor.cc: the same
# proof with one descriptor, no stdio and no re-open), against cp followed
# by cmp (a proved copy by hand) and against plain cp (no proof at all).
# The commands take turns on hot-cache sources, in orders where each one
# follows each other one equally often: what a command leaves behind (on a
# virtual machine, freed memory that the host takes back) then weighs on
# all of them alike, as does drift of the machine.
# Each is timed on a new copy and on a copy that exists already and is
# overwritten in place (zelba with offset 0); at 1024 MiB also a sparse
# image holding 4 KiB of data, against cp --sparse=always followed by cmp.
#
#   bench/run.sh [path/to/zelba] [rounds] [sizes in MiB...]
#
# The floor is taken from bench/floor beside zelba.  Needs bash, coreutils,
# awk and GNU time (/usr/bin/time).  BENCH_SAMPLES=1 prints every sample.
set -euo pipefail

zelba=$(realpath "${1:-build/zelba}")
floor=$(dirname "$zelba")/bench/floor
rounds=${2:-9}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256 1024)
[ -x "$floor" ] || { echo "no floor program at $floor" >&2; exit 1; }

scratch=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zelba-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src" "$scratch/out" "$scratch/times"
cd "$scratch/out"
src=../src/src.bin

run_zelba() { "$zelba" "$src" >/dev/null; }
run_zelba_in_place() { "$zelba" "$src" 0 >/dev/null; }
run_floor() { "$floor" "$src" src.bin; }
run_cp_cmp() { cp --reflink=never "$src" . && cmp "$src" src.bin; }
run_cp() { cp --reflink=never "$src" .; }
run_sparse_cp_cmp() { cp --reflink=never --sparse=always "$src" . && cmp "$src" src.bin; }

# Runs each command of "$@" once per round and appends its wall time in
# seconds to times/<command>.  Round r runs them in row r mod n of a
# Williams square (0, 1, n-1, 2, n-2, ... shifted by r), so that over n
# rounds each command comes right after each other one once.  With
# fresh=1 the copy is removed before each command, else it is left from
# the command before.
alternate() {
  local fresh=$1; shift
  local n=$# r i j cmd t0 t1
  local cmds=("$@") first=()
  for ((i = 0, j = 0; i < n; i++)); do
    if ((i % 2)); then first+=($(( (i + 1) / 2 ))); else first+=($(( (n - j) % n ))); j=$((j + 1)); fi
  done
  for cmd in "${cmds[@]}"; do : > "$scratch/times/$cmd"; done
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < n; i++)); do
      cmd=${cmds[$(( (first[i] + r) % n ))]}
      [ "$fresh" = 1 ] && rm -f src.bin
      sync
      t0=$(date +%s%N)
      "$cmd"
      t1=$(date +%s%N)
      awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }' >> "$scratch/times/$cmd"
    done
  done
  if [ -n "${BENCH_SAMPLES:-}" ]; then
    (cd "$scratch/times" && echo "${cmds[*]}" && paste "${cmds[@]}") >&2
  fi
}

# "min median" of the samples of one command.
stats() {
  sort -n "$scratch/times/$1" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}

allocated_kib() { echo $(( $(stat -c '%b * %B' "$1") / 1024 )); }
peak_kib() { { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -1; }

# One line: size, case, then min and median of each command, then zelba's
# ratio to each of the others by min and by median.
report() {
  local mib=$1 what=$2; shift 2
  local line="" cmd
  for cmd in "$@"; do line="$line $(stats "$cmd")"; done
  echo "$mib $what $line" | awk '{
    printf "%6d %-12s", $1, $2
    for (i = 3; i <= NF; i += 2) printf " %7.3f %7.3f", $i, $(i + 1)
    for (i = 5; i <= NF; i += 2) printf " %6.2f %6.2f", $3 / $i, $4 / $(i + 1)
    printf "\n" }'
}

echo "seconds as min and median of $rounds rounds; ratios are zelba's, by min and by median"
printf '%6s %-12s %15s %15s %15s %15s %13s %13s %13s %9s\n' "MiB" "case" \
  "zelba" "floor" "cp+cmp" "cp" "/floor" "/cp+cmp" "/cp" "peak KiB"
for mib in "${sizes[@]}"; do
  head -c "$((mib << 20))" /dev/urandom > "$src"
  cat "$src" > /dev/null  # hot cache
  rm -f src.bin
  peak=$(peak_kib "$zelba" "$src")
  alternate 1 run_zelba run_floor run_cp_cmp run_cp
  echo "$(report "$mib" new run_zelba run_floor run_cp_cmp run_cp) $(printf '%9d' "$peak")"
  cp --reflink=never "$src" src.bin
  alternate 0 run_zelba_in_place run_floor run_cp_cmp run_cp
  report "$mib" overwritten run_zelba_in_place run_floor run_cp_cmp run_cp
done

if printf '%s\n' "${sizes[@]}" | grep -qx 1024; then
  # A disk image as a virtual machine leaves it: almost all holes.
  rm -f "$src" src.bin
  truncate -s 1G "$src"
  head -c 4096 /dev/urandom | dd of="$src" bs=4096 seek=1000 conv=notrunc status=none
  cat "$src" > /dev/null
  peak=$(peak_kib "$zelba" "$src")
  z_kib=$(allocated_kib src.bin)
  rm -f src.bin
  run_sparse_cp_cmp
  c_kib=$(allocated_kib src.bin)
  alternate 1 run_zelba run_sparse_cp_cmp
  echo
  printf '%6s %-12s %15s %15s %13s %9s %9s %9s %9s\n' "MiB" "case" "zelba" \
    "cp -S+cmp" "/cp -S+cmp" "src KiB" "zelba KiB" "cp KiB" "peak KiB"
  echo "1024 sparse $(stats run_zelba) $(stats run_sparse_cp_cmp) $(allocated_kib "$src") $z_kib $c_kib $peak" |
    awk '{ printf "%6d %-12s %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %9d %9d %9d %9d\n",
           $1, $2, $3, $4, $5, $6, $3 / $5, $4 / $6, $7, $8, $9, $10 }'
fi
