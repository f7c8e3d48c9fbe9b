#!/bin/bash
# Installs into a temporary prefix and builds the Debian package, and checks
# what each holds against what Debian policy asks of a package; runs lintian
# on the package when it is installed.
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A file made with gzip -9n: no name and no time in its header (so every
# build gives the same bytes), the best compression, and the text it came
# from inside.
check_gzip() {
  local gz=$1 text=$2 header
  header=$(od -An -tx1 -N9 "$gz" | tr -d ' \n')
  [ "$header" = 1f8b08000000000002 ] || fail "$gz: not made with gzip -9n (header $header)"
  gzip -dc "$gz" | cmp -s - "$text" || fail "$gz does not hold $text"
}

# Without arguments zelba shows its usage and waits for a key on the
# terminal, which it would find through /dev/tty whatever its standard
# input: it runs in a session of its own, with no terminal to wait on.
runs() {
  local out
  out=$(setsid -w "$1" 2>&1 </dev/null || true)
  case $out in "Usage: zelba srcfile [dst-offs]"*) ;; *) fail "$1 does not run: $out" ;; esac
}

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zelba share/man/man1/zelba.1.gz share/doc/zelba/copyright share/doc/zelba/changelog.gz; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
runs "$prefix/bin/zelba"

# The package's Depends come from dpkg-shlibdeps, run on what file finds.
missing=()
for tool in file:file dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev readelf:binutils; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the install is checked, the package is not built: missing ${missing[*]}"
  exit 77
fi
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/zelba_*.deb)
field() { dpkg-deb --field "$deb" "$1"; }
version=$(field Version)
[ "$("$prefix/bin/zelba" --version)" = "zelba $version" ] ||
  fail "zelba --version says $("$prefix/bin/zelba" --version), the package is $version"
[ "$(field Package)" = zelba ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
[ -n "$depends" ] || fail "the package has no Depends"
[[ $depends == *libc6* ]] || fail "no dependency on libc6: $depends"
[[ $(field Description) == "copy a file"* ]] || fail "Description: $(field Description)"
[ "$(basename "$deb")" = "zelba_${version}_$(field Architecture).deb" ] || fail "file name $(basename "$deb")"

# Exactly these entries, owned by root, with the modes policy asks for.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zelba
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zelba/
-rw-r--r-- root/root ./usr/share/doc/zelba/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zelba/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zelba.1.gz"
contents=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
if [ "$contents" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$contents") >&2 || true
  fail "package contents (<expected, >found)"
fi

root=$scratch/root
dpkg-deb --extract "$deb" "$root"
runs "$root/usr/bin/zelba"
! readelf -S "$root/usr/bin/zelba" | grep -q -e '\.symtab' -e '\.debug' || fail "/usr/bin/zelba is not stripped"
check_gzip "$root/usr/share/man/man1/zelba.1.gz" "$src/man/zelba.1"
check_gzip "$root/usr/share/doc/zelba/changelog.gz" "$src/packaging/changelog"
changelog_version=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)
[ "$changelog_version" = "$version" ] || fail "changelog is for $changelog_version, package is $version"

copyright=$root/usr/share/doc/zelba/copyright
[ "$(head -n1 "$copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright is not in the machine-readable format"
grep -qx "Copyright: .* the zelba developers" "$copyright" || fail "copyright names no holder"
grep -qx "License: Expat" "$copyright" || fail "copyright does not name the MIT (Expat) licence"
# The licence text, with the format's leading space and "." for blank lines.
cmp -s <(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2) \
       <(sed -n '/^Permission/,$p' "$src/LICENSE" | sed 's/^$/./; s/^/ /') ||
  fail "copyright's licence text differs from LICENSE"
echo "install and package hold what they should"

if ! command -v lintian >/dev/null; then
  echo "SKIP: the package is checked, not linted: lintian is not installed"
  exit 77
fi
# No errors; every other tag is one the docs give a reason for.
tags=$(lintian -I "$deb" 2>/dev/null || true)
echo "$tags"
! grep -q '^E: ' <<<"$tags" || fail "lintian reports errors"
package_section=$(sed -n '/^## The Debian package$/,/^## /p' "$src/docs/testing.md")
for tag in $(awk '{ print $3 }' <<<"$tags" | sort -u); do
  grep -q -- "\`$tag" <<<"$package_section" ||
    fail "docs/testing.md (The Debian package) gives no reason for lintian's $tag"
done
echo "lintian: no errors, and docs/testing.md explains every other tag"
