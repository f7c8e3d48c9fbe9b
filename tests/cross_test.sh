#!/bin/bash
# Cross-builds zelba and its tests for Linux on arm64, armhf and i386 and
# runs the suite under qemu-user, one target after the other (the copies
# past 4 GiB each take several GiB of disk while they run).
# Usage: tests/cross_test.sh [build-folder-prefix]   (default: build-)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-}

need=()
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
[ -f /usr/include/xxhash.h ] || need+=(libxxhash-dev)
for triplet in aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu; do
  command -v "$triplet-g++" >/dev/null || need+=("g++-$triplet")
done
command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
# The decoders' libraries of each target, from Debian's packages for its
# processor.  libisal-dev of one processor cannot be installed beside
# another's, and the build machine's own is kept, so the targets decode
# gzip with zlib.
arches=()
for arch in arm64 armhf i386; do
  for dev in liblzma-dev libzstd-dev libbz2-dev zlib1g-dev; do
    dpkg -s "$dev:$arch" >/dev/null 2>&1 || need+=("$dev:$arch")
  done
  dpkg --print-foreign-architectures | grep -qx "$arch" || arches+=("$arch")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${arches[@]}"; do dpkg --add-architecture "$arch"; done
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
for triplet in aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu; do
  build=$prefix$triplet
  start=$SECONDS
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/$triplet.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DZELBA_ISAL=OFF
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure
  echo "$triplet: built and tested under qemu-user in $((SECONDS - start)) s"
done
