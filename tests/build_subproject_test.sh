#!/usr/bin/env bash
# The project added to another one with add_subdirectory(): it configures,
# and its libraries' include folders keep SIFT/ and BgSub/ from including
# app/ (a file that does compiles against sift or bgsub only with an error;
# the control file, which includes the module's own header, compiles).
#   build_subproject_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/wrapper"
cd "$scratch/wrapper"
printf '#include "SIFT/xform.h"\nint sift_ok() { return RANSAC_SAMPLE_SIZE; }\n' > sift_ok.cc
printf '#include "BgSub/model_store.h"\nint bgsub_ok() { return kMaxMixtures; }\n' > bgsub_ok.cc
printf '#include "app/session.h"\nint sift_sees_app() { return 0; }\n' > sift_bad.cc
printf '#include "app/session.h"\nint bgsub_sees_app() { return 0; }\n' > bgsub_bad.cc
cat > CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(wrapper LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
add_subdirectory("$src" scenewatch)
foreach(module sift bgsub)
  add_library(\${module}_ok OBJECT \${module}_ok.cc)
  target_link_libraries(\${module}_ok PRIVATE \${module})
  add_library(\${module}_bad OBJECT \${module}_bad.cc)
  target_link_libraries(\${module}_bad PRIVATE \${module})
endforeach()
CMAKE
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > configure.log 2>&1; then
  cat configure.log
  echo "FAIL: the project does not configure as a subdirectory"
  exit 1
fi
cmake --build build --target help > targets.txt
for target in scenewatch scenewatch-batch sift bgsub scenewatch_core; do
  if ! grep -qx "\.\.\. $target" targets.txt; then
    echo "FAIL: no target $target in the including project"
    exit 1
  fi
done
for module in sift bgsub; do
  if ! cmake --build build --target ${module}_ok > ok.log 2>&1; then
    cat ok.log
    echo "FAIL: a file including the ${module} library's own header does not compile"
    exit 1
  fi
  if cmake --build build --target ${module}_bad > bad.log 2>&1; then
    echo "FAIL: a file linking ${module} only can include app/session.h"
    exit 1
  fi
  if ! grep -q "app/session.h" bad.log; then
    cat bad.log
    echo "FAIL: the ${module} file failed, but not for want of app/session.h"
    exit 1
  fi
done
echo "configured as a subdirectory; sift and bgsub see their own headers and not app/"
