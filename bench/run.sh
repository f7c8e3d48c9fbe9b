#!/bin/bash
# Times a proved copy by zelba against two others that reach the storage:
#
#   floor    the storage's own floor: the source written straight to the
#            storage and read straight back, by dd with O_DIRECT
#              dd if=SRC of=COPY bs=4M oflag=direct conv=fsync,notrunc
#              dd if=COPY of=/dev/null bs=4M iflag=direct
#   by hand  the proof a careful user makes by hand
#              cp SRC COPY && sync -f COPY &&
#              dd if=COPY iflag=nocache count=0 && cmp SRC COPY
#
# Each is timed on a new copy and on a copy that exists already (zelba with
# offset 0, dd with conv=notrunc over it, cp over it), with a hot source;
# before each command the source is read once more, so that what another
# program evicted comes back, all pending writes are synced, and an
# existing copy is dropped from the cache, so that each command finds it
# on the storage alone.  The commands take turns in orders where each one
# follows each other one equally often: what a command leaves behind (on a
# virtual machine, freed memory that the host takes back) then weighs on
# all of them alike, as does drift of the machine.  zelba's peak resident
# memory is taken by GNU time on every timed run, and what of the copy it
# left in the page cache by fincore after it.  At 1024 MiB also a
# sparse image holding 4 KiB of data, against the proof by hand with
# cp --sparse=always.
#
#   bench/run.sh [path/to/zelba] [rounds] [sizes in MiB...]
#
# Needs bash, coreutils, awk, util-linux (fincore) and GNU time
# (/usr/bin/time).  The scratch
# folder is made in BENCH_DIR, else TMPDIR, else /tmp.  BENCH_SAMPLES=1
# prints every sample, with what the disk moved meanwhile in MiB (where the
# scratch folder is on a disk) and the load average at the start of its
# round.
set -euo pipefail

zelba=$(realpath "${1:-build/zelba}")
rounds=${2:-9}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024)
[ -x /usr/bin/time ] || { echo "no GNU time at /usr/bin/time" >&2; exit 1; }

scratch=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zelba-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src" "$scratch/out" "$scratch/times"
cd "$scratch/out"
src=../src/src.bin
copy=src.bin

# What of the copy zelba left in the page cache, in bytes, after each run.
left_resident() { fincore -nbr -o RES "$copy" >> "$scratch/resident"; }
run_zelba() {
  /usr/bin/time -f %M -a -o "$scratch/peak" "$zelba" "$src" >/dev/null && left_resident
}
run_zelba_existing() {
  /usr/bin/time -f %M -a -o "$scratch/peak" "$zelba" "$src" 0 >/dev/null && left_resident
}
run_floor() {
  dd if="$src" of="$copy" bs=4M oflag=direct conv=fsync,notrunc status=none &&
    dd if="$copy" of=/dev/null bs=4M iflag=direct status=none
}
run_by_hand() {
  cp "$src" "$copy" && sync -f "$copy" &&
    dd if="$copy" iflag=nocache count=0 status=none && cmp "$src" "$copy"
}
run_sparse_by_hand() {
  cp --sparse=always "$src" "$copy" && sync -f "$copy" &&
    dd if="$copy" iflag=nocache count=0 status=none && cmp "$src" "$copy"
}

# The disk under the scratch folder, where it is one: what it moved beyond
# the command's own reads and writes is another program's.
disk_stat=/sys/class/block/$(basename "$(findmnt -rno SOURCE -T "$scratch")")/stat
disk_mib() { if [ -r "$disk_stat" ]; then awk '{ print int(($3 + $7) / 2048) }' "$disk_stat"; else echo -; fi; }

# Runs each command once per round and appends its wall time in seconds to
# times/<command>, and what the disk read and wrote meanwhile, in MiB, to
# times/<command>.disk.  Round r runs them in row r mod n of a Williams
# square (0, 1, n-1, 2, n-2, ... shifted by r), so that over n rounds each
# command comes right after each other one once; for an odd n the square
# alone is not balanced, and every other n rounds run its rows backwards,
# balanced over 2n rounds.  With fresh=1 the copy is removed before each
# command, else it is left from the command before.  Each command moves
# about own MiB on the disk itself; a round in which the disk moved much
# more during one of them was disturbed by another program, and runs again,
# up to as many times in all as there are rounds.  times/again counts them.
alternate() {
  local fresh=$1 own=$2; shift 2
  local n=$# r i k j cmd t0 t1 d0 d1 disturbed again=0
  local cmds=("$@") first=() took=() moved=()
  for ((i = 0, j = 0; i < n; i++)); do
    if ((i % 2)); then first+=($(( (i + 1) / 2 ))); else first+=($(( (n - j) % n ))); j=$((j + 1)); fi
  done
  for cmd in "${cmds[@]}"; do : > "$scratch/times/$cmd"; : > "$scratch/times/$cmd.disk"; done
  : > "$scratch/times/load"
  # Round -1 is not timed: the first run after a new source was slower by
  # seconds, whichever command it was.
  for ((r = -1; r < rounds; r++)); do
    took=() moved=() disturbed=0
    for ((i = 0; i < n; i++)); do
      k=$i
      if (( n % 2 && (r / n) % 2 )); then k=$(( n - 1 - i )); fi
      cmd=${cmds[$(( (first[k] + r + n) % n ))]}
      cat "$src" > /dev/null
      if [ "$fresh" = 1 ]; then rm -f "$copy"; fi
      sync
      if [ "$fresh" = 0 ]; then dd if="$copy" iflag=nocache count=0 status=none; fi
      d0=$(disk_mib)
      t0=$(date +%s%N)
      "$cmd"
      t1=$(date +%s%N)
      d1=$(disk_mib)
      took[i]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
      if [ "$d0" = - ]; then moved[i]=-; else moved[i]=$((d1 - d0)); fi
      if [ "$d0" != - ] && (( moved[i] > own + 64 + own / 20 )); then disturbed=1; fi
    done
    if ((r >= 0 && disturbed && again < rounds)); then
      again=$((again + 1)) r=$((r - 1))
      continue
    fi
    ((r >= 0)) || continue
    cut -d' ' -f1 /proc/loadavg >> "$scratch/times/load"
    for ((i = 0; i < n; i++)); do
      k=$i
      if (( n % 2 && (r / n) % 2 )); then k=$(( n - 1 - i )); fi
      cmd=${cmds[$(( (first[k] + r + n) % n ))]}
      echo "${took[i]}" >> "$scratch/times/$cmd"
      echo "${moved[i]}" >> "$scratch/times/$cmd.disk"
    done
  done
  echo "$again" > "$scratch/times/again"
  if [ -n "${BENCH_SAMPLES:-}" ]; then
    (cd "$scratch/times" && for cmd in "${cmds[@]}"; do printf '%s\tMiB\t' "$cmd"; done &&
      echo load && paste $(for cmd in "${cmds[@]}"; do echo "$cmd $cmd.disk"; done) load) >&2
  fi
}

# "min median" of the samples of one command.
stats() {
  sort -n "$scratch/times/$1" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}

allocated_kib() { echo $(( $(stat -c '%b * %B' "$1") / 1024 )); }
# The largest peak that GNU time took since the last call, and of the
# copy's pages left in the cache, in KiB, and a fresh start.
peak_kib() {
  echo "$(sort -n "$scratch/peak" | tail -1) $(( $(sort -n "$scratch/resident" | tail -1) / 1024 ))"
  : > "$scratch/peak"; : > "$scratch/resident"
}

# One line: size, case, min and median of each command, then zelba's ratio
# to each of the others by min and by median, zelba's peak memory and the
# rounds that ran again.
report() {
  local mib=$1 what=$2 zelba_cmd=$3 peak
  peak=$(peak_kib)
  echo "$mib $what $(stats "$zelba_cmd") $(stats run_floor) $(stats run_by_hand) $peak $(cat "$scratch/times/again")" | awk '{
    printf "%6d %-9s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f %6.2f %9d %9d %5d\n",
      $1, $2, $3, $4, $5, $6, $7, $8, $3 / $5, $4 / $6, $3 / $7, $4 / $8, $9, $10, $11 }'
}

echo "on $(findmnt -rno FSTYPE,SOURCE -T "$scratch"), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "seconds as min and median of $rounds rounds; ratios are zelba's, by min and by median"
printf '%6s %-9s %15s %15s %15s %13s %13s %9s %9s %5s\n' "MiB" "copy" \
  "zelba" "floor" "by hand" "/floor" "/by hand" "peak KiB" "left KiB" "again"
: > "$scratch/peak"; : > "$scratch/resident"
for mib in "${sizes[@]}"; do
  head -c "$((mib << 20))" /dev/urandom > "$src"
  alternate 1 $((2 * mib)) run_zelba run_floor run_by_hand
  report "$mib" new run_zelba
  cp "$src" "$copy"
  alternate 0 $((2 * mib)) run_zelba_existing run_floor run_by_hand
  report "$mib" existing run_zelba_existing
done

if printf '%s\n' "${sizes[@]}" | grep -qx 1024; then
  # A disk image as a virtual machine leaves it: almost all holes.
  rm -f "$src" "$copy"
  truncate -s 1G "$src"
  head -c 4096 /dev/urandom | dd of="$src" bs=4096 seek=1000 conv=notrunc status=none
  run_zelba
  z_kib=$(allocated_kib "$copy")
  rm -f "$copy"
  run_sparse_by_hand
  c_kib=$(allocated_kib "$copy")
  : > "$scratch/peak"; : > "$scratch/resident"
  alternate 1 0 run_zelba run_sparse_by_hand
  echo
  printf '%6s %-9s %15s %15s %13s %9s %9s %9s %9s %9s %5s\n' "MiB" "copy" "zelba" \
    "by hand -S" "/by hand -S" "src KiB" "zelba KiB" "cp KiB" "peak KiB" "left KiB" "again"
  echo "1024 sparse $(stats run_zelba) $(stats run_sparse_by_hand) $(allocated_kib "$src") $z_kib $c_kib $(peak_kib) $(cat "$scratch/times/again")" |
    awk '{ printf "%6d %-9s %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %9d %9d %9d %9d %9d %5d\n",
           $1, $2, $3, $4, $5, $6, $3 / $5, $4 / $6, $7, $8, $9, $10, $11, $12 }'
fi
