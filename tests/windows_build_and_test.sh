#!/bin/bash
# Builds zelba.exe with mingw-w64 and runs its tests under Wine, in a Wine
# prefix of its own that is removed afterwards.  README.md and .ci/run both
# run this, so the Windows steps have one description.
# Usage: tests/windows_build_and_test.sh [build folder, default build-win]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}

# Wine spells file names on this file system in the locale's character
# set: in the C locale of a minimal machine a Japanese name cannot be made.
# C.UTF-8 is in every Debian C library.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# No display, and none of Wine's hints on standard error, where the tests
# compare every byte.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server and Wine's services start before the build, since test
# discovery runs under Wine, with their output away from this script's so
# that nothing Wine leaves running holds a pipe of the build or of ctest.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1

# The decoders' libraries for mingw-w64, built once into the build folder.
# The build folder may be named by a relative path or an absolute one.
libraries=$(realpath -m "$build/libraries")
tests/windows_libraries.sh "$libraries"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DZELBA_MINGW_LIBRARIES="$libraries"
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Wine runs each test with its own timing and start-up work: a test that
# fails is run once more before the run fails (its first failure still shows).
ctest --test-dir "$build" --output-on-failure --repeat until-pass:2
