#!/bin/bash
# Follows README.md on a fresh Debian 12, as a new user would: in a minimal
# debootstrap root, as root, in a fresh clone of this repository's HEAD, it
# runs the "Build and run" block and then the "Test" block, each as written.
# It does so four times, each in a fresh copy of one debootstrap root: in a
# root that is a mount point of its own, as a machine's root is, and in one
# entered by a plain chroot, whose root is no mount point; each once on a
# terminal of its own, as a user types the blocks, and once without any.
# Fails when a block fails or outlasts its time (a wait for a key that never
# comes), when zelba and its manual page are not installed after "Build and
# run", when the suite ran fewer tests than the build defines, or when a
# skipped test is not listed with its reason; in the plain chroot the rows
# that need a private mount namespace must say that the root must be a
# mount point, and in the other they must run.  Skips (status 77) where no
# such root can be made here.  Prints what each run cost, and within the
# Test block what apt, the build and ctest took.
# Usage: tests/fresh_machine_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"

# The mirror this machine's apt already uses for bookworm, one-line or
# deb822 sources: whatever it is, it is read here and never kept.
mirror=$(
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { sub(/^deb[ \t]+(\[[^]]*\][ \t]+)?/, "")
                       if ($2 == "bookworm") { print $1; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v RS= '
      { uris = ""; deb = 0; bookworm = 0; enabled = 1
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Types:/ && line ~ /[: ]deb( |$)/) deb = 1
          if (line ~ /^Suites:/ && line ~ /[: ]bookworm( |$)/) bookworm = 1
          if (line ~ /^Enabled:[ \t]*no/) enabled = 0
          if (line ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", line); split(line, u, " "); uris = u[1] }
        }
        if (deb && bookworm && enabled && uris != "") { print uris; exit } }' "$f"
  done | head -n 1)
[ -n "$mirror" ] || skip "no bookworm mirror in this machine's apt sources"

scratch=$(mktemp -d)
base=$scratch/base
root=  # the root of the run at hand
# Every mount below the root, deepest first; one still busy (a process
# left behind) is let go lazily, so the removal never reaches into it.
unmount_root() {
  [ -n "$root" ] || return 0
  for m in $(awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts |
             sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}
cleanup() {
  unmount_root
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "debootstrap --variant=minbase bookworm from this machine's mirror"
if ! debootstrap --variant=minbase bookworm "$base" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
  tail -n 5 "$scratch/debootstrap.log"
  skip "debootstrap could not make a bookworm root here"
fi
echo "root made in $((SECONDS - start)) s"

git clone -q . "$scratch/zelba"
echo "a fresh clone of $(git -C "$scratch/zelba" log -1 --format='%h %s')"
mkdir "$scratch/blocks"
tests/readme_block.sh "$scratch/zelba/README.md" "Build and run" >"$scratch/blocks/build-and-run"
tests/readme_block.sh "$scratch/zelba/README.md" Test >"$scratch/blocks/test"
for block in build-and-run test; do
  echo "--- README block \"$block\":"
  cat "$scratch/blocks/$block"
done
echo "---"

# The environment of a fresh root's shell; a build parallelism set here
# only speeds the builds that take no -j of their own.
fresh_env=(/usr/bin/env -i HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive
           PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
           ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL})
in_root() { chroot "$root" "${fresh_env[@]}" "$@"; }

# Copies each line through, and into the log with the seconds since the
# block began in front, so that its parts can be timed afterwards.
stamped() {
  local log=$1 began=$SECONDS line
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    printf '%s\n' "$line"
    printf '%d %s\n' $((SECONDS - began)) "$line" >>"$log"
  done
}

# The seconds of the first stamped line of log that matches pattern.
first_at() { awk -v p="$2" '{ t = $1; sub(/^[0-9]+ /, "") } $0 ~ p { print t; exit }' "$1"; }

# Runs one block in the root, in a shell of its own from the top of the
# clone, on a terminal or without one; a block that outlasts its limit
# fails.  On a terminal it runs on a pseudo-terminal (script, of
# util-linux, which the root has), as for a user: a program that waits for
# a key there waits here too.  script's input is a FIFO that this script
# holds open and never writes, so no key comes, and neither does the end
# of input, which script would pass on as a key.  Without a terminal it
# runs in a session of its own, so that none is inherited from whoever
# started this test, with its input at the null device.
block_limit=900
mkfifo "$scratch/no-keys"
run_block() {
  local block=$1 terminal=$2 log=$3 status=0
  local shell="cd /root/zelba && exec sh -e /root/blocks/$block"
  : >"$log"
  if [ "$terminal" = terminal ]; then
    timeout -k 10 "$block_limit" chroot "$root" "${fresh_env[@]}" \
      script -qec "$shell" /dev/null 0<>"$scratch/no-keys" 2>&1 | stamped "$log" ||
      status=${PIPESTATUS[0]}
  else
    timeout -k 10 "$block_limit" setsid -w chroot "$root" "${fresh_env[@]}" \
      sh -c "$shell" </dev/null 2>&1 | stamped "$log" || status=${PIPESTATUS[0]}
  fi
  [ "$status" != 124 ] ||
    fail "README block \"$block\" did not end within $block_limit s ($run; waiting for a key?)"
  [ "$status" = 0 ] || fail "README block \"$block\" failed ($run, status $status)"
}

hint="in a chroot the root must be a mount point"
costs=()
# follow KIND TERMINAL: both blocks in a fresh copy of the root, KIND
# "mounted" (the root a mount point of its own) or "plain" (a plain
# chroot), TERMINAL "terminal" or "no-terminal".
follow() {
  local kind=$1 terminal=$2 began=$SECONDS
  run="$kind root, $terminal"
  echo "=== $run"
  root=$scratch/root
  cp -a "$base" "$root"
  if [ "$kind" = mounted ]; then
    # As a machine's root is: the storage cases then get a private mount
    # namespace with it.  Nothing mounted in it is seen outside.
    mount --bind "$root" "$root" || skip "cannot mount in the root"
    mount --make-private "$root"
  fi
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  # /dev as this machine has it (loop devices, /dev/fuse, the
  # pseudo-terminals), and nothing done to it here goes back to this
  # machine's own.
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  if [ "$kind" = mounted ]; then
    mountpoint -q "$root" || fail "the root is no mount point ($run)"
  else
    ! mountpoint -q "$root" || fail "the plain chroot's root is a mount point ($run)"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  git clone -q "$scratch/zelba" "$root/root/zelba"
  cp -r "$scratch/blocks" "$root/root/blocks"
  local copied=$((SECONDS - began))

  local build_start=$SECONDS
  run_block build-and-run "$terminal" "$scratch/build-and-run.log"
  grep -q ' Reading\.\.\.$' "$scratch/build-and-run.log" || fail "\"Build and run\" copied nothing ($run)"
  local version
  version=$(in_root zelba --version) || fail "zelba is not on the PATH after \"Build and run\" ($run)"
  [ "$version" = "zelba 1.0.0" ] || fail "zelba --version says \"$version\" ($run)"
  in_root man -w zelba >/dev/null || fail "man finds no zelba page after \"Build and run\" ($run)"
  local built=$((SECONDS - build_start))

  local test_start=$SECONDS log=$scratch/test.log
  run_block test "$terminal" "$log"
  local tested=$((SECONDS - test_start))
  local configured ctest_began
  configured=$(first_at "$log" '^-- ')
  ctest_began=$(first_at "$log" '^Test project ')
  sed 's/^[0-9]* //' "$log" >"$log.plain"
  local ran defined
  ran=$(sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' "$log.plain" | tail -n 1)
  defined=$(in_root ctest --test-dir /root/zelba/build -N | sed -n 's/^Total Tests: //p')
  [ -n "$ran" ] && [ -n "$defined" ] ||
    fail "cannot tell how many tests ran (${ran:-?}) or are defined (${defined:-?}) ($run)"
  [ "$ran" -ge "$defined" ] || fail "the suite ran $ran tests of the $defined the build defines ($run)"
  # The block ends with what was skipped and why: each test that ctest says
  # did not run is there, with its reason.
  grep -q '^Skipped' "$log.plain" || fail "the Test block does not list what was skipped ($run)"
  for test in $(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log.plain"); do
    grep -q "^  $test: ." "$log.plain" || fail "$test was skipped, and the Test block does not say why ($run)"
  done
  if [ "$kind" = plain ]; then
    grep -q "^  StorageTest\..*: needs .*; $hint)$" "$log.plain" ||
      fail "in the plain chroot no storage case says \"$hint\""
  else
    ! grep -q "$hint" "$log.plain" || fail "a case skipped for want of a private mount namespace ($run)"
  fi

  unmount_root
  rm -rf --one-file-system "$root"
  costs+=("$run: copy and clone ${copied} s, \"Build and run\" ${built} s, Test ${tested} s (apt ${configured:-?} s, build $((ctest_began - configured)) s, ctest $((tested - ctest_began)) s); $ran tests ran")
  echo "${costs[-1]}"
}

for kind in mounted plain; do
  for terminal in terminal no-terminal; do
    follow "$kind" "$terminal"
  done
done
root=

echo "fresh Debian 12, both README blocks passed in all four roots, in $((SECONDS - start)) s:"
printf '  %s\n' "${costs[@]}"
