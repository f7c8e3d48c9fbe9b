#!/bin/bash
# The docs and package tests, run where groff and file are not to be had:
# each must say what is missing and skip (status 77), not pass or fail.
# Usage: tests/missing_tools_test.sh SOURCE-DIR BUILD-DIR ZELBA
set -euo pipefail
src=$1
build=$2
zelba=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A PATH of its own: every command of this one but those two.
bin=$scratch/bin
mkdir "$bin"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    [ -x "$tool" ] && [ ! -e "$bin/$name" ] || continue
    case $name in groff | file) ;; *) ln -s "$tool" "$bin/$name" ;; esac
  done
done

expect_skip() {
  local what=$1 tool=$2 out status=0
  shift 2
  out=$(PATH=$bin "$@" 2>&1) || status=$?
  [ "$status" = 77 ] || fail "$what without $tool: status $status, not 77: $out"
  grep -q "^SKIP: .*$tool" <<<"$out" || fail "$what without $tool does not say so: $out"
  echo "$what without $tool: $(grep '^SKIP: ' <<<"$out")"
}
expect_skip docs groff "$src/tests/docs_test.sh" "$src" "$zelba"
expect_skip package file "$src/tests/package_test.sh" "$build" "$src"
