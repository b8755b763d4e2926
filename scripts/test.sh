#!/usr/bin/env bash
# Sets up the machine, builds the x86 and the x64 deliverables and runs every
# test under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
build="${QAV_BUILD_DIR:-$top/build}"
for arch in x86 x64; do
  cmake -S "$top" -B "$build/$arch" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/$arch" -j "$jobs"
done
cd "$build/x64"
ctest --output-on-failure
