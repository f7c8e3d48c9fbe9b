#!/bin/bash
# Follows README.md on a fresh Debian 12, as a new user would: in a minimal
# debootstrap root, as root, in a fresh clone of this repository's HEAD, it
# runs the "Build and run" block and then the "Test" block, each as written,
# each on a terminal of its own, as a user types them.  Fails when either
# block fails or outlasts its time (a wait for a key that never comes), or
# when the suite ran fewer tests than the build defines; skips (status 77)
# where no such root can be made here.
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
root=$scratch/root
cleanup() {
  # Every mount below the root, deepest first; one still busy (a process
  # left behind) is let go lazily, so the removal never reaches into it.
  for m in $(awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts |
             sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "debootstrap --variant=minbase bookworm from this machine's mirror"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
  tail -n 5 "$scratch/debootstrap.log"
  skip "debootstrap could not make a bookworm root here"
fi
echo "root made in $((SECONDS - start)) s"

# The root a mount of its own, as a machine's root is: the storage cases
# then get a private mount namespace with it.  Nothing mounted in it is
# seen outside.
mount --bind "$root" "$root" || skip "cannot mount in the root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
# /dev as this machine has it (loop devices, /dev/fuse, the pseudo-terminals),
# and nothing done to it here goes back to this machine's own.
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"

git clone -q . "$root/root/zelba"
echo "a fresh clone of $(git -C "$root/root/zelba" log -1 --format='%h %s')"
mkdir "$root/root/blocks"
tests/readme_block.sh "$root/root/zelba/README.md" "Build and run" >"$root/root/blocks/build-and-run"
tests/readme_block.sh "$root/root/zelba/README.md" Test >"$root/root/blocks/test"

# The environment of a fresh root's shell; a build parallelism set here
# only speeds the builds.
fresh_env=(/usr/bin/env -i HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive
           PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
           ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL})
in_root() { chroot "$root" "${fresh_env[@]}" "$@"; }

# Each block in a shell of its own, from the top of the clone, on a
# pseudo-terminal (script, of util-linux, which the root has), as it runs
# for a user at a terminal: a program that waits for a key there waits here
# too.  script's input is a FIFO that this script holds open and never
# writes, so no key comes, and neither does the end of input, which script
# would pass on as a key.  A block that outlasts its limit fails; each
# takes a few minutes at most here.
block_limit=900
mkfifo "$scratch/no-keys"
for block in build-and-run test; do
  echo "--- README block \"$block\":"
  cat "$root/root/blocks/$block"
  echo "---"
  block_start=$SECONDS
  status=0
  timeout -k 10 "$block_limit" chroot "$root" "${fresh_env[@]}" \
    script -qec "cd /root/zelba && exec sh -e /root/blocks/$block" /dev/null 0<>"$scratch/no-keys" 2>&1 |
    tr -d '\r' | tee "$scratch/$block.log" || status=${PIPESTATUS[0]}
  [ "$status" != 124 ] ||
    fail "README block \"$block\" did not end within $block_limit s in a fresh root (waiting for a key?)"
  [ "$status" = 0 ] || fail "README block \"$block\" failed in a fresh root (status $status)"
  echo "README block \"$block\" passed in $((SECONDS - block_start)) s"
done

grep -q '^Reading\.\.\.$' "$scratch/build-and-run.log" || fail "\"Build and run\" copied nothing"
ran=$(sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' "$scratch/test.log" | tail -n 1)
defined=$(in_root ctest --test-dir /root/zelba/build -N | sed -n 's/^Total Tests: //p')
[ -n "$ran" ] && [ -n "$defined" ] || fail "cannot tell how many tests ran (${ran:-?}) or are defined (${defined:-?})"
[ "$ran" -ge "$defined" ] || fail "the suite ran $ran tests of the $defined the build defines"

# The block ends with what was skipped and why: each test that ctest says
# did not run is there, with its reason.
grep -q '^Skipped' "$scratch/test.log" || fail "the Test block does not list what was skipped"
for test in $(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$scratch/test.log"); do
  grep -q "^  $test: ." "$scratch/test.log" || fail "$test was skipped, and the Test block does not say why"
done
echo "fresh Debian 12: both README blocks pass, $ran of $defined tests ran, in $((SECONDS - start)) s"
