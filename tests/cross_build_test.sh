#!/usr/bin/env bash
# The three libraries built for a 64-bit ARM processor, the kind in most
# single-board computers, with Debian's cross compiler. The vector loops are
# x86 code that CMake adds, and the sources call, only behind architecture
# checks; this is what keeps those checks honest, since the test machines
# are x86. The libraries are compiled and archived, never linked, so the
# host's OpenCV and codec libraries stand in for the ARM ones at the
# configure step, and the host's jconfig.h (libjpeg-turbo's build settings,
# which Debian keeps in the architecture's include folder) for the ARM one.
#   cross_build_test.sh SOURCE_DIR SCRATCH_DIR JCONFIG_H LIB...
# where each LIB is NAME=PATH, a CMake cache entry for a library.
set -euo pipefail
src=$1
scratch=$2
jconfig=$3
shift 3
cxx=aarch64-linux-gnu-g++
if ! command -v "$cxx" > /dev/null; then
  echo "FAIL: $cxx not found (scripts/install-deps installs g++-aarch64-linux-gnu)"
  exit 1
fi
rm -rf "$scratch"
mkdir -p "$scratch/include"
cp "$jconfig" "$scratch/include/"
cat > "$scratch/toolchain.cmake" <<CMAKE
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER $cxx)
CMAKE
cache=()
for entry in "$@"; do cache+=("-D$entry"); done
# No optimisation: the compiler's checks are what is tested, not its code,
# and it keeps the build short on a small machine.
if ! cmake -S "$src" -B "$scratch/build" -DCMAKE_TOOLCHAIN_FILE="$scratch/toolchain.cmake" \
    -DSCENEWATCH_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-O0 -isystem $scratch/include" \
    "${cache[@]}" > "$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  echo "FAIL: the project does not configure for aarch64"
  exit 1
fi
if grep -E "^SCENEWATCH_HAVE_AVX[A-Z0-9_]*:INTERNAL=1" "$scratch/build/CMakeCache.txt"; then
  echo "FAIL: the x86 vector loops are part of the aarch64 build"
  exit 1
fi
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
if ! cmake --build "$scratch/build" -j "$jobs" --target sift bgsub scenewatch_core \
    > "$scratch/build.log" 2>&1; then
  grep -E "error|Error" "$scratch/build.log" | head -40
  echo "FAIL: the libraries do not build for aarch64 (whole log: $scratch/build.log)"
  exit 1
fi
for lib in SIFT/libsift.a BgSub/libbgsub.a app/libscenewatch_core.a; do
  if [ ! -s "$scratch/build/$lib" ]; then
    echo "FAIL: $lib was not made"
    exit 1
  fi
  machines=$(aarch64-linux-gnu-readelf -h "$scratch/build/$lib" | sed -n 's/^ *Machine: *//p' | sort -u)
  if [ "$machines" != "AArch64" ]; then
    echo "FAIL: $lib holds objects for: $machines"
    exit 1
  fi
done
echo "PASS: sift, bgsub and scenewatch_core build for aarch64"
rm -rf "$scratch"
