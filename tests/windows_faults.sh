#!/bin/bash
# Faults that Wine can make for the Windows program, from outside it: a
# file-size limit that stops every write at a fixed byte, and a copy that is
# a link to /dev/full, where every write fails.  Both must end in a compare
# error naming the right range, keep what landed, and leave the source alone.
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

# name, limit (bytes, or "full"), expected stdout, expected stderr, bytes kept
check() {
  local name=$1 limit=$2 out=$3 err=$4 kept=$5 status=0
  rm -f img
  if [ "$limit" = full ]; then
    ln -s /dev/full img
    wine "$exe" 'in\img' </dev/null >out 2>err || status=$?
  else
    (trap '' XFSZ; exec prlimit --fsize="$limit" wine "$exe" 'in\img' </dev/null >out 2>err) || status=$?
  fi
  [ "$status" = 255 ] || fail "$name: status $status"
  [ "$(cat out; echo .)" = "$out." ] || fail "$name: standard output: $(cat out)"
  [ "$(cat err; echo .)" = "$err." ] || fail "$name: standard error: $(cat err)"
  if [ "$limit" != full ]; then
    [ "$(stat -c %s img)" = "$kept" ] || fail "$name: copy holds $(stat -c %s img) bytes"
    cmp -s -n "$kept" img in/img || fail "$name: copy differs from the source"
  fi
  cmp -s in/img original || fail "$name: the source changed"
  echo "$name: compare error as expected"
}

check "size limit inside the first block" 100 "$failed" $'COMPARE ERROR!! [00000000-003FFFFF]\r\n' 100
check "size limit in the second block" $((block + 100)) "$ok$failed" \
  $'COMPARE ERROR!! [00400000-007FFFFF]\r\n' $((block + 100))
check "copy is a link to /dev/full" full "$failed" $'COMPARE ERROR!! [00000000-003FFFFF]\r\n' 0
