#!/bin/bash
# Builds the decoders' libraries that Debian has no mingw-w64 package for
# (liblzma, libzstd and libbz2) as static archives for the Windows program,
# from Debian's own source packages of the versions its Linux packages are
# made from, into PREFIX; cmake/mingw-w64-x86_64.cmake finds them there
# through ZELBA_WINDOWS_LIBS.  zlib, which decodes gzip there, is Debian's
# libz-mingw-w64-dev.  Once PREFIX holds them, a run does nothing.
#
# The sources come through apt, from the machine's own package sources,
# each taken as a deb-src entry into a scratch folder of apt's: apt checks
# them against the signed index as it does any package, and the machine's
# own lists and sources are left as they were.
# Usage: cmake/mingw-w64-libs.sh PREFIX
set -euo pipefail
prefix=$(realpath -m "$1")
done_mark=$prefix/built-from
[ -f "$done_mark" ] && exit 0

host=x86_64-w64-mingw32
cc=$host-gcc-posix
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The packages by their source names: zstd's is libzstd.
sources=(xz-utils libzstd bzip2)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# apt fetches as its own user, which must reach the folder it fetches into.
chmod 755 "$scratch"
mkdir -p "$scratch/sources" "$scratch/lists/partial" "$scratch/fetched"
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$scratch/fetched"; fi

# Every entry of the machine's sources, as a source entry: the same
# addresses, suites, components and keys.
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -E -n 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >"$scratch/sources/$(basename "$list")"
done
for list in /etc/apt/sources.list.d/*.sources; do
  [ -f "$list" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$list" >"$scratch/sources/$(basename "$list")"
done
apt_in_scratch() {
  apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$scratch/sources" \
    -o Dir::State::Lists="$scratch/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    "$@"
}

# Runs a step with its output kept aside, shown only when it fails.
quietly() {
  local name=$1
  shift
  if ! "$@" >"$scratch/$name.log" 2>&1; then
    tail -n 40 "$scratch/$name.log" >&2
    echo "$0: $name failed" >&2
    exit 1
  fi
}

quietly "apt-get update of the source lists" apt_in_scratch update
cd "$scratch/fetched"
quietly "apt-get source" apt_in_scratch source --only-source "${sources[@]}"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"

# liblzma alone, with Windows' own threads (Vista's condition variables)
# for the threaded decoder.
cd "$scratch/fetched"/xz-utils-*/
quietly "liblzma's configure" ./configure --host=$host CC=$cc --prefix="$prefix" \
  --enable-static --disable-shared --enable-threads=vista --disable-nls --disable-doc \
  --disable-scripts --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
  --disable-lzma-links --disable-dependency-tracking
quietly "liblzma's build" make -j"$jobs" -C src/liblzma install

cd "$scratch/fetched"/libzstd-*/lib
zstd_make=(CC=$cc AR=$host-ar PREFIX="$prefix")
quietly "libzstd's build" make -j"$jobs" "${zstd_make[@]}" libzstd.a
quietly "libzstd's install" make "${zstd_make[@]}" install-static install-includes install-pc

# libbz2's header declares its functions as a DLL's, loaded by hand, unless
# BZ_EXPORT says they are linked: so it is built, and used, with it.
cd "$scratch/fetched"/bzip2-*/
quietly "libbz2's build" make -j"$jobs" CC="$cc -DBZ_EXPORT" AR=$host-ar RANLIB=$host-ranlib \
  libbz2.a
cp bzlib.h "$prefix/include/"
cp libbz2.a "$prefix/lib/"

cd "$scratch/fetched"
ls ./*.dsc | sed 's|^\./||' >"$done_mark"
