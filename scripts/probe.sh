#!/usr/bin/env bash
# Runs the System Probe under Wine on a display of its own, saves a screenshot
# of what it shows and prints where the report and the screenshots are.
#
#   scripts/probe.sh                   a fresh prefix with the sample installation
#   scripts/probe.sh --prefix PATH     your own Wine prefix, as it is
#
# Sets up the machine and builds what the probe needs (x64) first. Each run
# replaces the outputs of the last one in <build>/x64/probe-run.
#
#   QAV_BUILD_DIR   the build folder (default: build in the source tree)
#   QAV_JOBS        parallel build jobs (default: every core)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
user_prefix=
if [ "${1:-}" = "--prefix" ]; then
  user_prefix=$(cd "${2:?--prefix needs a Wine prefix folder}" && pwd)
elif [ $# -gt 0 ]; then
  echo "usage: scripts/probe.sh [--prefix WINEPREFIX]" >&2
  exit 2
fi

"$top/scripts/setup.sh"
build="${QAV_BUILD_DIR:-$top/build}/x64"
# The window reader is a program of the test build: the tests are configured
# too, though only the two programs are built.
echo "configuring the x64 build with its tests: $build"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQAV_BUILD_TESTS=ON >/dev/null
echo "building qav_probe_gui and the window reader winreader_helper (a few minutes the first time)"
cmake --build "$build" -j "${QAV_JOBS:-$(nproc)}" --target qav_probe_gui winreader_helper >/dev/null

out="$build/probe-run"
mkdir -p "$out"
export PROBE_BIN="$build/bin" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ -n "$user_prefix" ]; then
  export WINEPREFIX="$user_prefix"
else
  export WINEPREFIX="$out/prefix"
  echo "making a fresh Wine prefix with the sample installation: $WINEPREFIX"
  QAV_WINEPREFIX="$WINEPREFIX" "$top/tests/wine/prefix-up.sh" >/dev/null
  # This Wine does not look for the fonts of fonts-wine by itself; without
  # them caption buttons are drawn as letters (no Marlett) and column headers
  # are cut short (no MS Sans Serif).
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  "$top/probe/sample/sample.sh" install "$WINEPREFIX"
fi
source "$top/probe/sample/session.sh"

report=$(probe_report_path) || { echo "no user desktop folder in $WINEPREFIX" >&2; exit 1; }
rm -f "$out"/*.png "$out/QAV Report.txt"

# Every Wine process that draws on the display (the desktop's explorer above
# all) ends before the display does. In a prefix of the user's the server is
# not stopped: it ends by itself once the last process has.
finish() {
  probe_kill
  if [ -z "$user_prefix" ]; then
    QAV_WINEPREFIX="$WINEPREFIX" "$top/tests/wine/prefix-down.sh" >/dev/null
  fi
  timeout -k 5 60 "$PROBE_SERVER" -w 2>/dev/null || true
  probe_display_down
  return 0
}
trap finish EXIT
probe_display_up
probe_start

# Warning boxes come before the dialog: each is saved and answered with OK.
shots=()
for n in 1 2 3 4 5 6; do
  if ! probe_wait_window "$PROBE_TITLE" 60; then
    echo "the System Probe showed no window (see $out)" >&2
    break
  fi
  sleep 0.5
  window=$(probe_reader dump "$PROBE_TITLE")
  if grep -q '^control 1 Button visible=1 OK$' <<<"$window"; then
    shot="$out/probe_box_$n.png"
    probe_screenshot "$shot"
    shots+=("$shot")
    echo "warning box: $(grep '^control 65535 ' <<<"$window" | cut -d' ' -f5-)"
    probe_reader command "$PROBE_TITLE" 1 >/dev/null
    sleep 1
    probe_reader running qav_probe_gui.exe || break
  else
    shot="$out/probe_dialog.png"
    probe_screenshot "$shot"
    shots+=("$shot")
    probe_reader close "$PROBE_TITLE" >/dev/null
    break
  fi
done
probe_wait_end 20 || true

echo
if [ -f "$report" ]; then
  cp "$report" "$out/QAV Report.txt"
  echo "report:     $report"
  echo "            (copy: $out/QAV Report.txt)"
else
  echo "report:     none written ($report)"
fi
for s in "${shots[@]}"; do echo "screenshot: $s"; done
