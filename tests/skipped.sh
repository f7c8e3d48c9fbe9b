#!/bin/sh
# Lists what ctest's last run in BUILD did not check, one line each with
# the reason the test gave: tests skipped whole, and rows of a table that a
# test skipped (`skipped "row": reason`) while the rest of it ran.  ctest
# itself shows only "***Skipped"; the reasons are in its full log.  Exits
# with STATUS, so that `ctest ...; tests/skipped.sh build $?` ends as
# ctest did.
# Usage: tests/skipped.sh BUILD [STATUS]
build=$1
status=${2:-0}
log=$build/Testing/Temporary/LastTest.log
if [ ! -f "$log" ]; then
  echo "no ctest log in $build" >&2
  exit "$status"
fi
awk '
  function show(line) { lines[++count] = line }
  /^[0-9]+\/[0-9]+ Testing: / { test = $0; sub(/^[^:]*: /, "", test); in_output = 0; next }
  /^Output:$/ { in_output = 1; getline; next }
  /^<end of output>$/ { in_output = 0; reason = ""; next }
  !in_output { next }
  # A GoogleTest skip: "file:line: Skipped", then the reason, up to a blank
  # line or the SKIPPED line.
  / Skipped$/ { in_reason = 1; reason = ""; next }
  in_reason && (/^$/ || /^\[  SKIPPED \]/) {
    in_reason = 0; show(test ": " (reason == "" ? "(no reason given)" : reason)); next
  }
  in_reason { reason = reason (reason == "" ? "" : " ") $0; next }
  /^SKIP: / { show(test ": " substr($0, 7)); next }
  /^skipped "/ { show(test ", row " substr($0, 9)); next }
  END {
    if (count == 0) { print "Skipped: nothing; every test and row ran."; exit }
    print "Skipped (" count "), each with why:"
    for (i = 1; i <= count; i++) print "  " lines[i]
  }' "$log"
exit "$status"
