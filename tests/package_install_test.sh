#!/usr/bin/env bash
# cmake --install into a scratch prefix, then the Debian package (CPack)
# unpacked into a scratch root with dpkg-deb, never touching the system:
# both tools run --version from there, the manual pages, README and
# copyright file are in place, and the package names its run-time
# dependencies.
#   package_install_test.sh BUILD_DIR SCRATCH_DIR VERSION
set -euo pipefail
build=$1
scratch=$2
version=$3
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
for tool in scenewatch scenewatch-batch; do
  [ -x "$scratch/prefix/bin/$tool" ] || fail "cmake --install put no bin/$tool"
  [ -s "$scratch/prefix/share/man/man1/$tool.1" ] || fail "cmake --install put no man1/$tool.1"
done

(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" > cpack.log 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb=$(find "$scratch/cpack" -maxdepth 1 -name "scenewatch_${version}_*.deb" | head -n 1)
[ -n "$deb" ] || { ls -l "$scratch/cpack"; fail "no scenewatch_${version}_*.deb made"; }

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for tool in scenewatch scenewatch-batch; do
  out=$(timeout 60 "$root/usr/bin/$tool" --version) || fail "$tool --version failed in the scratch root"
  [ "$out" = "$tool $version" ] || fail "$tool --version printed '$out', expected '$tool $version'"
  man=$root/usr/share/man/man1/$tool.1
  [ -s "$man" ] || [ -s "$man.gz" ] || fail "the package has no manual page of $tool"
done
for doc in README.md copyright; do
  [ -s "$root/usr/share/doc/scenewatch/$doc" ] || fail "the package has no /usr/share/doc/scenewatch/$doc"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libopencv-core libopencv-imgproc libopencv-highgui libpng libjpeg libstdc++; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: '$depends'"
done
echo "installed, packaged ($deb) and run from $root; Depends: $depends"
