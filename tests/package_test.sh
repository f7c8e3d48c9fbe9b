#!/bin/bash
# Installs into a temporary prefix and builds the Debian package, and checks
# that both hold the command and its manual page.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/zelba" ] || fail "bin/zelba not installed"
[ -f "$scratch/prefix/share/man/man1/zelba.1" ] || fail "share/man/man1/zelba.1 not installed"
out=$("$scratch/prefix/bin/zelba" 2>&1 </dev/null || true)
case $out in "Usage: zelba srcfile [dst-offs]"*) ;; *) fail "installed zelba does not run: $out" ;; esac

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/zelba_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q "^ Package: zelba$" <<<"$info" || fail "package name: $info"
grep -q "^ Version: [0-9]" <<<"$info" || fail "no version: $info"
grep -q "^ Depends: .*libc6" <<<"$info" || fail "no dependency on libc6: $info"
grep -q "^ Description: copy a file" <<<"$info" || fail "no description: $info"
grep -q " \./usr/bin/zelba$" <<<"$contents" || fail "no usr/bin/zelba: $contents"
grep -q " \./usr/share/man/man1/zelba\.1" <<<"$contents" || fail "no manual page: $contents"
echo "install and package hold bin/zelba and its manual page"
