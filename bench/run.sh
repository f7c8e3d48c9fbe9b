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
# cp --sparse=always.  At 1024 MiB last, an image of random data, text and
# zeros compressed with xz -T0 -6, zstd -3 and gzip -6, written by
# zelba -d into a new file, against zelba on the raw image and the
# format's own decoder alone into /dev/null (xz -dc -T0, zstd -dc,
# igzip -dc where ISA-L's tool is installed, else gzip -dc).
#
#   bench/run.sh [path/to/zelba] [rounds] [sizes in MiB...]
#
# Needs bash, coreutils, awk, util-linux (fincore) and GNU time
# (/usr/bin/time).  The scratch
# folder is made in BENCH_DIR, else TMPDIR, else /tmp.  BENCH_SAMPLES=1
# prints every sample, with what the disk moved meanwhile in MiB (where the
# scratch folder is on a disk) and the load average at the start of its
# round.  BENCH_CASES picks cases by name, of "copy devices sparse
# decompress" (all by default).
set -euo pipefail
TIMEFORMAT=%S

zelba=$(realpath "${1:-build/zelba}")
want() { [[ " ${BENCH_CASES:-copy devices sparse decompress} " == *" $1 "* ]]; }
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
other=../src/other.bin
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
# The second floor: a direct write and a direct read of as many bytes at
# once, what a storage that takes both together allows.  The read is of
# another file on the same file system; onto a device, of the device
# itself: what a device takes together is its own, not its backing disk's.
both_read=$other
run_both_at_once() {
  dd if="$src" of="$copy" bs=4M oflag=direct conv=fsync,notrunc status=none &
  local writer=$!
  dd if="$both_read" of=/dev/null bs=4M iflag=direct status=none
  wait "$writer"
}
run_read_direct() { dd if="$copy" of=/dev/null bs=4M iflag=direct status=none; }
# A file system is synced whole, as `sync -f` does; a device is synced by
# its own fsync.
sync_how=-f
run_by_hand() {
  cp "$src" "$copy" && sync "$sync_how" "$copy" &&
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
  local cmds=("$@") first=() took=() moved=() sys=()
  for ((i = 0, j = 0; i < n; i++)); do
    if ((i % 2)); then first+=($(( (i + 1) / 2 ))); else first+=($(( (n - j) % n ))); j=$((j + 1)); fi
  done
  for cmd in "${cmds[@]}"; do
    : > "$scratch/times/$cmd"; : > "$scratch/times/$cmd.disk"; : > "$scratch/times/$cmd.sys"
  done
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
      sys[i]=$( { time "$cmd" >/dev/null 2>&4; } 4>&2 2>&1 )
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
      echo "${sys[i]}" >> "$scratch/times/$cmd.sys"
    done
  done
  echo "$again" > "$scratch/times/again"
  if [ -n "${BENCH_SAMPLES:-}" ]; then
    (cd "$scratch/times" && for cmd in "${cmds[@]}"; do printf '%s\tMiB\t' "$cmd"; done &&
      echo load && paste $(for cmd in "${cmds[@]}"; do echo "$cmd $cmd.disk"; done) load) >&2
  fi
}

# "min median" of the samples of one command (of its system CPU time
# with a second argument "sys").
stats() {
  sort -n "$scratch/times/$1${2:+.$2}" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}
# The median system CPU time of one command per GiB moved.
sys_per_gib() { stats "$1" sys | awk -v mib="$2" '{ printf "%.2f", $2 * 1024 / mib }'; }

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
  echo "$mib $what $(stats "$zelba_cmd") $(stats run_floor) $(stats run_by_hand) $(stats run_both_at_once) $(sys_per_gib "$zelba_cmd" "$mib") $(sys_per_gib run_floor "$mib") $peak $(cat "$scratch/times/again")" | awk '{
    printf "%6d %-9s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %5.2f %5.2f %9d %9d %5d\n",
      $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $3 / $5, $4 / $6, $3 / $7, $4 / $8, $3 / $9, $4 / $10,
      $11, $12, $13, $14, $15 }'
}
header() {
  printf '%6s %-9s %15s %15s %15s %15s %13s %13s %13s %11s %9s %9s %5s\n' "MiB" "copy" \
    "zelba" "floor" "by hand" "both at once" "/floor" "/by hand" "/both" "sys s/GiB" \
    "peak KiB" "left KiB" "again"
}

echo "on $(findmnt -rno FSTYPE,SOURCE -T "$scratch"), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "seconds as min and median of $rounds rounds; ratios are zelba's, by min and by median"
echo "sys s/GiB: system CPU time by the median, zelba's and the floor's"
: > "$scratch/peak"; : > "$scratch/resident"
if want copy; then
  header
  for mib in "${sizes[@]}"; do
    head -c "$((mib << 20))" /dev/urandom > "$src"
    head -c "$((mib << 20))" /dev/urandom > "$other"
    alternate 1 $((2 * mib)) run_zelba run_floor run_by_hand run_both_at_once
    report "$mib" new run_zelba
    cp "$src" "$copy"
    alternate 0 $((2 * mib)) run_zelba_existing run_floor run_by_hand run_both_at_once
    report "$mib" existing run_zelba_existing
  done
fi

# A loop device over a file in the scratch folder, which reaches the
# backing file through the cache (buffered) or past it (direct), named
# like the source; it takes the place of an existing copy.
if want devices && [ "$(id -u)" = 0 ] && command -v losetup >/dev/null; then
  echo
  echo "onto a loop device over a file there"
  header
  for mib in "${sizes[@]}"; do
    head -c "$((mib << 20))" /dev/urandom > "$src"
    head -c "$((mib << 20))" /dev/urandom > "$other"
    for mode in buffered direct; do
      rm -f "$copy" "$scratch/card"
      truncate -s "$((mib << 20))" "$scratch/card"
      opt=; [ "$mode" = direct ] && opt=--direct-io=on
      dev=$(losetup -f --show $opt "$scratch/card")
      ln -s "$dev" "$copy"
      sync_how=-d both_read=$dev
      alternate 0 $((2 * mib)) run_zelba_existing run_floor run_by_hand run_both_at_once
      report "$mib" "$mode" run_zelba_existing
      rm -f "$copy"
      losetup -d "$dev"
    done
  done
  rm -f "$scratch/card" "$other"
  if printf '%s\n' "${sizes[@]}" | grep -qx 1024; then
    # A 4 GiB image holding 64 MiB of data onto a device of its size.
    rm -f "$src"
    truncate -s 4G "$src" "$scratch/card"
    for at in 0 1000 2000 3000; do
      head -c 16M /dev/urandom | dd of="$src" bs=1M seek="$at" conv=notrunc status=none
    done
    dev=$(losetup -f --show "$scratch/card")
    ln -s "$dev" "$copy"
    : > "$scratch/peak"; : > "$scratch/resident"
    alternate 0 64 run_zelba_existing run_read_direct
    echo
    printf '%6s %-9s %15s %15s %13s %9s %5s\n' "MiB" "copy" "zelba" "read 4 GiB" \
      "/read" "peak KiB" "again"
    echo "4096 sparse $(stats run_zelba_existing) $(stats run_read_direct) $(peak_kib) $(cat "$scratch/times/again")" |
      awk '{ printf "%6d %-9s %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %9d %5d\n",
             $1, $2, $3, $4, $5, $6, $3 / $5, $4 / $6, $7, $9 }'
    rm -f "$copy"
    losetup -d "$dev"
    rm -f "$scratch/card" "$src"
  fi
fi

if want sparse && printf '%s\n' "${sizes[@]}" | grep -qx 1024; then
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

if want decompress && printf '%s\n' "${sizes[@]}" | grep -qx 1024; then
  # A third each of random data, text (base64, which compresses to three
  # quarters) and zeros, as a disk image holds them.
  rm -f "$src" "$copy" ../src/other.bin
  src=../src/image.img copy=image.img
  { head -c 341M /dev/urandom; head -c $(( (341 << 20) / 4 * 3 )) /dev/urandom | base64 -w 0
    head -c $(( (1024 - 682) << 20 )) /dev/zero; } > "$src"
  xz -T0 -6 -k "$src"
  zstd -q -3 -k "$src"
  gzip -6 -k "$src"
  gunzip_cmd="gzip -dc"
  command -v igzip >/dev/null && gunzip_cmd="igzip -dc"
  run_raw() { /usr/bin/time -f %M -a -o "$scratch/peak.raw" "$zelba" "$src" >/dev/null; }
  run_xz() { /usr/bin/time -f %M -a -o "$scratch/peak.xz" "$zelba" -d "$src.xz" >/dev/null; }
  run_zst() { /usr/bin/time -f %M -a -o "$scratch/peak.zst" "$zelba" -d "$src.zst" >/dev/null; }
  run_gz() { /usr/bin/time -f %M -a -o "$scratch/peak.gz" "$zelba" -d "$src.gz" >/dev/null; }
  run_unxz() { xz -dc -T0 "$src.xz" >/dev/null; }
  run_unzstd() { zstd -dc "$src.zst" >/dev/null; }
  run_gunzip() { $gunzip_cmd "$src.gz" >/dev/null; }
  cat "$src.xz" "$src.zst" "$src.gz" >/dev/null
  alternate 1 2048 run_raw run_xz run_zst run_gz run_unxz run_unzstd run_gunzip
  echo
  echo "a 1 GiB image, compressed, written by zelba -d into a new file; the bound is"
  echo "1.1 x the larger of zelba on the raw image and the decoder alone"
  printf '%-5s %9s %15s %15s %15s %9s %9s %5s\n' "form" "MiB" "zelba -d" "zelba raw" \
    "decoder" "/bound" "peak KiB" "again"
  for form in xz:run_unxz zst:run_unzstd gz:run_gunzip; do
    f=${form%%:*} dec=${form#*:}
    echo "$f $(( $(stat -c %s "$src.$f") >> 20 )) $(stats "run_$f") $(stats run_raw) $(stats "$dec") $(sort -n "$scratch/peak.$f" | tail -1) $(cat "$scratch/times/again")" |
      awk '{ bound = 1.1 * ($6 > $8 ? $6 : $8)
             printf "%-5s %9d %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %9.2f %9d %5d\n",
               $1, $2, $3, $4, $5, $6, $7, $8, $4 / bound, $9, $10 }'
  done
  echo "raw   peak KiB $(sort -n "$scratch/peak.raw" | tail -1)"
fi
