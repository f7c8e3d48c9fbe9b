#!/bin/bash
# Faults that Wine can make for the Windows program, from outside it: a
# file-size limit that stops every write at a fixed byte, or a flush to the
# storage refused, must end in a compare error naming the right range and
# the system's reason, keep what landed, and leave the source alone, with
# the progress before the error when both go to one stream; a copy that is
# a link to a character device is refused before anything is written.
# Writes answered as done that land nothing end in the range alone; a
# source rewritten at its size while it is copied is refused.  A copy past
# 4 GiB is read back where it was written.  Under strace, each
# block is seen flushed before it is read back.  With -d, a file of each
# format, made here by the format's own tool, is written as the tool
# decodes it; damaged or cut short, it is refused with what the decoder
# found; a plain file is refused before anything is made.
# Exits 77 when strace cannot trace Wine here, after the other rows ran.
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

# Wine turns FlushFileBuffers into fsync of the copy's descriptor: this
# runs the command after it with every such fsync failing as $1 says.
refuse_flush() {
  strace -f -qq -o /dev/null -P "$PWD/img" -e trace=fsync -e inject=fsync:"$1" "${@:2}"
}
# Runs the command with every write to the copy answered as done, and none
# of them made.
lose_writes() {
  strace -f -qq -o /dev/null -P "$PWD/img" -e trace=write -e inject=write:retval=1048576 "$@"
}
traced=0
if strace -qq -o /dev/null true 2>/dev/null; then
  traced=1
else
  echo "SKIP: strace is missing or cannot trace here: no flush faults, no trace of the flushes"
fi

# name, expected status, stdout, expected start of stderr (the system's own
# words for a refused write are not compared; a run that succeeds writes
# nothing there), bytes kept, then the command that starts wine
check() {
  local name=$1 want=$2 out=$3 err=$4 kept=$5 status=0
  shift 5
  rm -f img
  (trap '' XFSZ; "$@" wine "$exe" 'in\img' </dev/null >out 2>err) || status=$?
  [ "$status" = "$want" ] || fail "$name: status $status"
  [ "$(cat out; echo .)" = "$out." ] || fail "$name: standard output: $(cat out)"
  if [ "$want" = 0 ]; then
    [ ! -s err ] || fail "$name: standard error: $(cat err)"
  else
    [ "$(head -c ${#err} err)" = "$err" ] || fail "$name: standard error: $(cat err)"
  fi
  [ "$(stat -c %s img)" = "$kept" ] || fail "$name: copy holds $(stat -c %s img) bytes"
  cmp -s -n "$kept" img in/img || fail "$name: copy differs from the source"
  cmp -s in/img original || fail "$name: the source changed"
  echo "$name: status $want as expected"
}

check "size limit inside the first block" 255 "$failed" $'COMPARE ERROR!! [00000000-003FFFFF]\r\nimg: ' 100 \
  prlimit --fsize=100
check "size limit in the second block" 255 "$ok$failed" \
  $'COMPARE ERROR!! [00400000-007FFFFF]\r\nimg: ' $((block + 100)) prlimit --fsize=$((block + 100))
if [ "$traced" = 1 ]; then
  # The system's words are the point here: they are the refused flush's.
  check "every flush refused, the device failing" 255 "$failed" \
    $'COMPARE ERROR!! [00000000-003FFFFF]\r\nimg: Input/output error\r' $block \
    refuse_flush error=EIO
  check "every flush refused, the disk full" 255 "$failed" \
    $'COMPARE ERROR!! [00000000-003FFFFF]\r\nimg: No space left on device\r' $block \
    refuse_flush error=ENOSPC
  check "the first flush refused, the rewrite flushed" 0 \
    $'Reading...\r\nWriting...\r\nCompare...\r\nX X X X X\r\nWriting...\r\nCompare...\r\n'"$ok" \
    "" $((2 * block)) refuse_flush error=EIO:when=1
  # Two blocks flushed, then the copy as a whole before the run ends well.
  check "the last flush refused" 255 "$ok$ok" $'Error: file sync (img)\r\nimg: Input/output error\r' \
    $((2 * block)) refuse_flush error=EIO:when=3
  # Nothing the system refused: the range alone, and no cause after it.
  name="every write claims success but stores nothing"
  check "$name" 255 "$failed" $'COMPARE ERROR!! [00000000-003FFFFF]\r' 0 lose_writes
  [ "$(cat err)" = $'COMPARE ERROR!! [00000000-003FFFFF]\r' ] || fail "$name: a cause: $(cat err)"
fi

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

# Past 4 GiB, where a read that kept only the low half of its offset would
# compare other bytes: into a sparse copy, past its end.
name="into a copy past 4 GiB"
rm -f img
at=$((4 * 1024 * 1024 * 1024 + 1000))
truncate -s $((4 * 1024 * 1024 * 1024)) img
wine "$exe" 'in\img' $at </dev/null >out 2>err || fail "$name: status $?"
[ "$(cat out; echo .)" = "$ok$ok." ] || fail "$name: standard output: $(cat out)"
[ ! -s err ] || fail "$name: standard error: $(cat err)"
[ "$(stat -c %s img)" = $((at + 2 * block)) ] || fail "$name: copy holds $(stat -c %s img) bytes"
cmp -s -n $at img /dev/zero || fail "$name: the copy changed before the offset"
cmp -s -i $at:0 img in/img || fail "$name: the copy differs from the source at the offset"
cmp -s in/img original || fail "$name: the source changed"
echo "$name: copied and read back at $at"

# -d: each format's file is two streams one after another, xz's first of
# many blocks that its threaded decoder decodes side by side, on Windows'
# own threads.  The image is data, text and zeros, of three blocks.
if command -v xz >/dev/null && command -v gzip >/dev/null && command -v zstd >/dev/null &&
  command -v bzip2 >/dev/null; then
  mkdir -p decoded
  { head -c $block /dev/urandom; head -c $((block / 4)) <(yes 'some text')
    head -c $((block + 5)) /dev/zero; } >decoded/one
  head -c 1000 /dev/urandom >decoded/two
  cat decoded/one decoded/two >decoded/image
  # suffix, the tool reading standard input, then the decoder's words for
  # bytes changed in the middle of its file and for its last 3 bytes cut
  while IFS=: read -r suffix tool damaged cut; do
    name="-d, two streams of $suffix"
    for part in one two; do
      case $suffix.$part in
        xz.one) xz -T4 --block-size=1MiB -1 -c <decoded/one ;;
        *) $tool <decoded/$part ;;
      esac
    done >"in/img.$suffix"
    cp "in/img.$suffix" original.$suffix
    rm -f img
    wine "$exe" -d "in\\img.$suffix" </dev/null >out 2>err || fail "$name: status $?"
    [ "$(cat out; echo .)" = "$ok$ok$ok." ] || fail "$name: standard output: $(cat out)"
    [ ! -s err ] || fail "$name: standard error: $(cat err)"
    cmp -s img decoded/image || fail "$name: the copy is not the image"
    cmp -s "in/img.$suffix" original.$suffix || fail "$name: the source changed"
    [ ! -e "img.$suffix" ] || fail "$name: a copy named with the suffix"
    echo "$name: the copy img is the image, proved"

    # Only whole blocks came before the failure, each proved.  Cut short,
    # what came is the image's; damaged, it may not be, where the format's
    # check comes at the end of its stream.
    for damage in damaged cut; do
      name="-d, $suffix $damage"
      size=$(stat -c %s original.$suffix)
      if [ $damage = damaged ]; then
        cp original.$suffix "in/img.$suffix"
        printf '\xff\x00' | dd of="in/img.$suffix" bs=1 seek=$((size / 2)) conv=notrunc status=none
        words=$damaged
      else
        head -c $((size - 3)) original.$suffix >"in/img.$suffix"
        words=$cut
      fi
      rm -f img
      status=0
      wine "$exe" -d "in\\img.$suffix" </dev/null >out 2>err || status=$?
      [ "$status" = 255 ] || fail "$name: status $status"
      [ "$(cat err)" = "Error: file read (in\\img.$suffix)"$'\r\n'"in\\img.$suffix: $words"$'\r' ] ||
        fail "$name: standard error: $(cat err)"
      proved=$(($(stat -c %s out) / ${#ok}))
      trail=
      for _ in $(seq $proved); do trail+=$ok; done
      [ "$(cat out; echo .)" = "$trail." ] || fail "$name: standard output: $(cat out)"
      [ $proved -lt 3 ] || fail "$name: every block proved"
      [ $damage = damaged ] || [ $proved = 0 ] || cmp -s -n $((proved * block)) img decoded/image ||
        fail "$name: a proved block is not the image's"
      echo "$name: refused after $proved proved blocks, with the decoder's words"
    done
  done <<'TOOLS'
xz:xz -1 -c:compressed data is corrupt:compressed data is corrupt
gz:gzip -1 -c:invalid compressed data--crc error:unexpected end of input
zst:zstd -q -1 -c:Restored data doesn't match checksum:unexpected end of input
bz2:bzip2 -1 -c:compressed data is corrupt:unexpected end of input
TOOLS

  # A file in none of the formats: nothing made, nothing touched, whatever
  # its name says.
  head -c $block /dev/urandom >in/plain.gz
  head -c 1000 /dev/urandom >old
  cp old old.before
  # Run from a folder of its own, which must stay empty.
  for args in '-d ..\in\plain.gz' '-d -o ..\old ..\in\plain.gz' '-d -o ..\old ..\in\plain.gz 10'; do
    name="$args: a plain file"
    mkdir empty
    status=0
    (cd empty && exec wine "$exe" $args </dev/null >../out 2>../err) || status=$?
    [ "$status" = 255 ] || fail "$name: status $status"
    [ ! -s out ] || fail "$name: standard output: $(cat out)"
    [ "$(cat err)" = $'Error: file read (..\\in\\plain.gz)\r\n..\\in\\plain.gz: not a gzip, xz, zstd or bzip2 file\r' ] ||
      fail "$name: standard error: $(cat err)"
    [ -z "$(ls -A empty)" ] || fail "$name: made $(ls -A empty)"
    cmp -s old old.before || fail "$name: the destination changed"
    rmdir empty
    echo "$name: refused, nothing made"
  done
else
  echo "SKIP: -d on compressed files needs xz, gzip, zstd and bzip2 (xz-utils, gzip, zstd, bzip2)"
fi

# Into an existing copy at 1000: each block is flushed before it is read
# back, and the copy once more at the end.  Wine ignores FILE_FLAG_NO_BUFFERING
# and reads through the cache, so what shows of the read-back is its order
# and its alignment: Wine hands ReadFile's offset, length and memory to
# pread as they are, and each must be whole units of 4096 bytes.
[ "$traced" = 1 ] || exit 77

# The source rewritten at its size while block 2 is read, each read held
# back for a while: its times tell, where its size cannot.
name="the source rewritten at its size after block 1"
rm -f img
head -c $((2 * block)) /dev/urandom > other
status=0
strace -f -qq -o /dev/null -P "$PWD/in/img" -e trace=read -e inject=read:delay_enter=300000 \
  wine "$exe" 'in\img' </dev/null >out 2>err &
copy=$!
for _ in $(seq 500); do
  [ "$(stat -c %s img 2>/dev/null || echo 0)" -ge $block ] && break
  sleep 0.01
done
dd if=other of=in/img conv=notrunc status=none
wait $copy || status=$?
[ "$status" = 255 ] || fail "$name: status $status"
[ "$(cat out; echo .)" = "$ok." ] || fail "$name: standard output: $(cat out)"
[ "$(cat err)" = $'in\\img: file changed while it was copied\r' ] ||
  fail "$name: standard error: $(cat err)"
cmp -s -n $block img original || fail "$name: block 1 differs from the source's first"
cmp -s in/img other || fail "$name: the source is not what was written over it"
cp original in/img
echo "$name: refused, with block 1 kept"
name="flushes and read-back at an unaligned offset"
rm -f img
head -c $((3 * block)) /dev/urandom > img
{ head -c 1000 img; cat in/img; tail -c +$((2 * block + 1001)) img; } > expected
strace -f -qq -s 0 -e raw=pread64 -o trace -P "$PWD/img" -e trace=write,pwrite64,fsync,pread64 \
  wine "$exe" 'in\img' 1000 </dev/null >out 2>err || fail "$name: status $?"
[ "$(cat out; echo .)" = "$ok$ok." ] || fail "$name: standard output: $(cat out)"
[ ! -s err ] || fail "$name: standard error: $(cat err)"
cmp -s img expected || fail "$name: the copy is not the old one with the source at 1000"
cmp -s in/img original || fail "$name: the source changed"
order=
while read -r _ call; do
  case $call in
    write* | pwrite64*) order+=W ;;
    fsync*) order+=F ;;
    pread64*)
      IFS=', ' read -r _ _ memory length at _ <<<"${call//[()]/ }"
      # Wine's own look at the first 23 bytes of each file it opens.
      [ "$length $at" = "0x17 0" ] && continue
      (( memory % 4096 == 0 && length % 4096 == 0 && at % 4096 == 0 )) ||
        fail "$name: a read-back is not aligned: $call"
      order+=R ;;
  esac
done < trace
order=$(tr -s WFR <<<"$order")
[ "$order" = WFRWFRF ] || fail "$name: writes, flushes and reads in the order $order"
echo "$name: each block flushed, then read back in whole units"
