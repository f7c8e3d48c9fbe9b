#!/bin/bash
# Builds the decoders' libraries for mingw-w64 into a folder of their own,
# for the Windows program: liblzma, libzstd and libbz2 from Debian's own
# source packages, which Debian builds for no mingw; zlib is Debian's
# libz-mingw-w64-dev.  The sources come through apt, from a deb-src entry
# written here from this machine's own apt sources (the same URIs, suites
# and keys), so that apt verifies them; nothing on the machine is changed
# but the packages it installs.
# Usage: tests/windows_libraries.sh PREFIX   (static libraries, headers and
# pkg-config files under PREFIX; skipped when PREFIX/done names this
# script's sources already)
set -euo pipefail
prefix=$(realpath -m "$1")
host=x86_64-w64-mingw32
# The compiler the program is built with, of the posix thread model.
cc=$host-gcc-posix
sources=(xz-utils libzstd bzip2)
[ "$(cat "$prefix/done" 2>/dev/null)" = "${sources[*]}" ] && exit 0

need=()
[ -f /usr/$host/include/zlib.h ] || need+=(libz-mingw-w64-dev)
command -v dpkg-source >/dev/null || need+=(dpkg-dev)
command -v make >/dev/null || need+=(make)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user, who must reach its lists and write where it
# fetches the sources.
chmod 755 "$work"
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
# Each deb entry of the machine's sources, as a deb-src entry, in a
# configuration of apt's own for this script.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$work/apt/sources.list.d/from-lists.list"
done
apt_own=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
         -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache")

# Runs a step with its output kept aside, and shown only when it fails:
# the libraries' own warnings are theirs.
quietly() {
  local step=$1
  shift
  if ! "$@" >"$work/log" 2>&1; then
    tail -n 40 "$work/log" >&2
    echo "$0: $step failed" >&2
    exit 1
  fi
}
quietly "apt-get update" apt-get "${apt_own[@]}" update
cd "$work"
quietly "apt-get source" apt-get "${apt_own[@]}" source --only-source "${sources[@]}"

mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# liblzma alone, static, with Windows' own threads.
cd "$work"/xz-utils-*/
quietly "liblzma's configure" ./configure --host=$host CC=$cc --prefix="$prefix" \
  --disable-shared --enable-static --enable-threads=vista --disable-xz --disable-xzdec \
  --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc \
  --disable-nls --disable-dependency-tracking
quietly "liblzma's build" make -j"$jobs" -C src/liblzma install

cd "$work"/libzstd-*/lib
quietly "libzstd's build" make -j"$jobs" CC=$cc AR=$host-ar libzstd.a
cp libzstd.a "$prefix/lib/" && cp zstd.h zstd_errors.h zdict.h "$prefix/include/"
quietly "libzstd's pkg-config file" make PREFIX="$prefix" LIBDIR="$prefix/lib" \
  INCLUDEDIR="$prefix/include" libzstd.pc
cp libzstd.pc "$prefix/lib/pkgconfig/"

cd "$work"/bzip2-*/
quietly "libbz2's build" make -j"$jobs" CC=$cc AR=$host-ar RANLIB=$host-ranlib libbz2.a
cp libbz2.a "$prefix/lib/" && cp bzlib.h "$prefix/include/"

echo "${sources[*]}" >"$prefix/done"
