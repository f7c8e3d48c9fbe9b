#!/bin/bash
# Faults that Wine can make for the Windows program, from outside it: a
# file-size limit that stops every write at a fixed byte must end in a
# compare error naming the right range and the system's reason, keep what
# landed, and leave the source alone, with the progress before the error
# when both go to one stream; a copy that is a link to a character device
# is refused before anything is written.
set -euo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }
block=4194304
ok=$'Reading...\r\nWriting...\r\nCompare...\r\n'
failed=$'Reading...\r\nWriting...\r\nCompare...\r\nX X X X X\r\nWriting...\r\nCompare...\r\nX X X X X\r\n'

mkdir in
head -c $((2 * block)) /dev/urandom > in/img
cp in/img original

# name, limit (bytes), expected stdout, expected start of stderr (the
# system's own words for the refused write are not compared), bytes kept
check() {
  local name=$1 limit=$2 out=$3 err=$4 kept=$5 status=0
  rm -f img
  (trap '' XFSZ; exec prlimit --fsize="$limit" wine "$exe" 'in\img' </dev/null >out 2>err) || status=$?
  [ "$status" = 255 ] || fail "$name: status $status"
  [ "$(cat out; echo .)" = "$out." ] || fail "$name: standard output: $(cat out)"
  [ "$(head -c ${#err} err)" = "$err" ] || fail "$name: standard error: $(cat err)"
  [ "$(stat -c %s img)" = "$kept" ] || fail "$name: copy holds $(stat -c %s img) bytes"
  cmp -s -n "$kept" img in/img || fail "$name: copy differs from the source"
  cmp -s in/img original || fail "$name: the source changed"
  echo "$name: compare error as expected"
}

check "size limit inside the first block" 100 "$failed" $'COMPARE ERROR!! [00000000-003FFFFF]\r\nimg: ' 100
check "size limit in the second block" $((block + 100)) "$ok$failed" \
  $'COMPARE ERROR!! [00400000-007FFFFF]\r\nimg: ' $((block + 100))

# Progress and errors in one stream: each progress line is out before the
# error comes.
rm -f img
status=0
(trap '' XFSZ; exec prlimit --fsize=$block wine "$exe" 'in\img' </dev/null >both 2>&1) || status=$?
[ "$status" = 255 ] || fail "one stream: status $status"
both=$ok$failed$'COMPARE ERROR!! [00400000-007FFFFF]\r\nimg: '
[ "$(head -c ${#both} both)" = "$both" ] || fail "one stream: $(cat both)"
cmp -s -n $block img in/img || fail "one stream: copy differs from the source"
echo "progress and the error in one stream: in order"

for device in /dev/full /dev/null /dev/zero; do
  rm -f img
  ln -s "$device" img
  status=0
  wine "$exe" 'in\img' </dev/null >out 2>err || status=$?
  [ "$status" = 255 ] || fail "link to $device: status $status"
  [ ! -s out ] || fail "link to $device: standard output: $(cat out)"
  [ "$(cat err)" = $'Error: file open (img)\r\nimg: Illegal seek\r' ] ||
    fail "link to $device: standard error: $(cat err)"
  [ "$(readlink img)" = "$device" ] || fail "link to $device: the link changed"
  cmp -s in/img original || fail "link to $device: the source changed"
  echo "copy is a link to $device: refused"
done
