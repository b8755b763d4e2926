#!/usr/bin/env bash
# Sets up the machine, builds the x86 and the x64 deliverables and runs every
# test under Wine: the x64 suite in its 64-bit prefix and, side by side with
# it, the x86 programs on the private 32-bit Wine of the x86 build folder
# (made by the x86 run's first test), in a WoW64 and a 32-bit prefix.
#
#   QAV_BUILD_DIR   the build folder (default: build in the source tree)
#   QAV_JOBS        parallel build jobs (default: every core)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=${QAV_JOBS:-$(nproc)}
build="${QAV_BUILD_DIR:-$top/build}"
for arch in x86 x64; do
  cmake -S "$top" -B "$build/$arch" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DQAV_BUILD_TESTS=ON >/dev/null
  cmake --build "$build/$arch" -j "$jobs"
done
# The two runs share nothing (each prefix has its own wineserver); the x86
# run's lines follow the x64 run's.
x86_log="$build/x86/ctest.log"
(cd "$build/x86" && ctest --output-on-failure >"$x86_log" 2>&1) &
x86_run=$!
x64_status=0
(cd "$build/x64" && ctest --output-on-failure) || x64_status=$?
x86_status=0
wait "$x86_run" || x86_status=$?
echo
echo "x86 build, under the private 32-bit Wine:"
cat "$x86_log"
[ "$x64_status" -eq 0 ] && [ "$x86_status" -eq 0 ]
