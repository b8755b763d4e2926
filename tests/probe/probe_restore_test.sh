#!/usr/bin/env bash
# Window tests of the System Probe's shared library restoration: the real
# program, started with /restore_shared_libs from a folder of its own that
# holds the bundled library files, on an X display of its own (Xvfb) inside a
# Wine virtual desktop. The boxes and the dialog are read from another
# process; the system folders, the SharedDlls counters and the report are
# read afterwards.
#
#   probe_restore_test.sh CASE BIN_DIR SCREENSHOT_DIR
#
# Every step has a time limit and the whole test a hard deadline; whatever it
# started is ended, and every file and counter it made is removed.
set -uo pipefail
case_name=${1:?case}
export PROBE_BIN=${2:?bin dir}
shots=${3:?screenshot dir}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/tests/wine/env.sh"
source "$top/probe/sample/session.sh"
mkdir -p "$shots"

source "$here/check.sh"

drive_c="$WINEPREFIX/drive_c"
app_dir="$drive_c/qav_restore_app"     # the probe's own folder: C:\qav_restore_app
app_win='C:\qav_restore_app'
sys32="$drive_c/windows/syswow64"      # the x86 system folder of 64-bit Windows
sys32_win='C:\windows\syswow64'
sys64_win='C:\windows\system32'
libs=(qav_install.dll qav_uninstall.dll)
counters_key='HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\SharedDlls'
native_key='HKLM\Software\Microsoft\Windows\CurrentVersion\SharedDlls'
hold_pid=

reg() { timeout -k 5 30 "$PROBE_LOADER" reg "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
key_exists() { reg query "$1" >/dev/null; }
# counter KEY NAME: the counter's value as reg prints it (0x1000), or nothing.
counter() { reg query "$1" /v "$2" | awk -v n="$2" 'index($0, n) {print $NF}'; }
fixture() { echo "$PROBE_BIN/$1.dll"; }

# The state this test may change, recorded to be put back afterwards.
had_counters_key=0
had_native_key=0
key_exists "$counters_key" && had_counters_key=1
key_exists "$native_key" && had_native_key=1
saved=$(mktemp -d)
# The counters other runs left are put back as they were.
[ "$had_counters_key" = 1 ] && reg export "$counters_key" "Z:${saved//\//\\}\\counters.reg" /y >/dev/null

restore_state() {
  local folder lib dir
  for folder in "$sys32_win" "$sys64_win"; do
    for lib in "${libs[@]}"; do
      reg delete "$counters_key" /v "$folder\\$lib" /f >/dev/null
      reg delete "$native_key" /v "$folder\\$lib" /f >/dev/null
    done
  done
  if [ "$had_counters_key" = 0 ]; then
    reg delete "$counters_key" /f >/dev/null
  elif [ -f "$saved/counters.reg" ]; then
    reg import "Z:${saved//\//\\}\\counters.reg" >/dev/null
  fi
  [ "$had_native_key" = 0 ] && reg delete "$native_key" /f >/dev/null
  for dir in "$sys32" "$drive_c/windows/system32"; do
    for lib in "${libs[@]}"; do
      rm -f "$dir/$lib"
      [ -f "$saved/$(basename "$dir")-$lib" ] && cp "$saved/$(basename "$dir")-$lib" "$dir/$lib"
    done
  done
  rm -rf "$saved" "$app_dir"
}

cleanup() {
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null && wait "$hold_pid" 2>/dev/null
  probe_kill
  probe_display_down
  "$PROBE_LOADER" reg delete 'HKCU\Software\Wine\AppDefaults\qav_probe_gui.exe' /f >/dev/null 2>&1
  restore_state
  [ -n "${report:-}" ] && rm -rf "$report"
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
}
trap cleanup EXIT
trap 'echo "FAILED: deadline passed"; exit 1' TERM
# Hard deadline for the whole case, below the CTest time-out.
(sleep 150; kill -TERM $$) >/dev/null 2>&1 &
watchdog=$!

# Files of the family that the prefix already has are kept aside.
for dir in "$sys32" "$drive_c/windows/system32"; do
  for lib in "${libs[@]}"; do
    [ -f "$dir/$lib" ] && cp "$dir/$lib" "$saved/$(basename "$dir")-$lib"
    rm -f "$dir/$lib"
  done
done

report=$(probe_report_path) || { echo "FAILED: no desktop folder in the prefix"; exit 1; }
rm -rf "$report"

# The probe's folder: the program, its library and the bundled files.
mkdir -p "$app_dir"
cp "$PROBE_BIN/qav_probe_gui.exe" "$PROBE_BIN/qav_install_64.dll" "$app_dir/" || exit 1

# place DIR LIB FIXTURE [MARK]: a fixture DLL as DIR/LIB; MARK is appended
# after the image, so that copies of one version can be told apart.
place() {
  cp "$(fixture "$3")" "$1/$2" || return 1
  [ -n "${4:-}" ] && printf '%s' "$4" >>"$1/$2"
  return 0
}

restore_start() {
  (cd "$app_dir" && exec "$PROBE_LOADER" explorer "/desktop=$PROBE_DESKTOP,$PROBE_SCREEN" \
     qav_probe_gui.exe /restore_shared_libs) >/dev/null 2>&1 </dev/null &
  PROBE_PID=$!
}

# Waits for the first window and reads it: a message box has one OK button
# (control 1), the dialog has none.
read_box() {
  check "$1: a window is shown" probe_wait_window "$PROBE_TITLE" 40
  box=$(probe_reader dump "$PROBE_TITLE")
  echo "$box"
  check "$1: it is a message box" has_line "$box" "control 1 Button visible=1 OK"
  check "$1: with one button" [ "$(grep -c ' Button ' <<<"$box")" = 1 ]
  box_text=$(grep '^control 65535 ' <<<"$box" | cut -d' ' -f5-)
}

# icon_pixels: pixels of the screenshot close to one colour of
# an icon: the blue of the information icon, the orange of the warning one.
# Neither colour occurs on the desktop, the boxes or the dialog.
info_blue='rgb(77,120,175)'
warning_orange='rgb(248,146,29)'
icon_pixels() {  # icon_pixels SHOT COLOUR FUZZ
  /usr/bin/convert "$1" -fuzz "$3" -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info: 2>/dev/null
}
box_icon_is() {  # box_icon_is SHOT information|warning
  local blue orange
  blue=$(icon_pixels "$1" "$info_blue" 5%)
  orange=$(icon_pixels "$1" "$warning_orange" 12%)
  echo "icon pixels: blue=$blue orange=$orange"
  if [ "$2" = information ]; then
    [ "${blue:-0}" -gt 50 ] && [ "${orange:-1}" = 0 ]
  else
    [ "${orange:-0}" -gt 50 ] && [ "${blue:-1}" = 0 ]
  fi
}

# The run that ends with the success box, then the dialog and a full report.
expect_success() {
  read_box "success box"
  probe_screenshot "$shots/probe_restore_${case_name}_box.png"
  check "information icon" box_icon_is "$shots/probe_restore_${case_name}_box.png" information
  check "success text" [ "$box_text" = "Shared library restoration completed successfully." ]
  probe_reader command "$PROBE_TITLE" 1 >/dev/null
  # The dialog has the box's title: it is told by its controls.
  local i
  for i in $(seq 1 100); do
    dialog=$(probe_reader dump "$PROBE_TITLE")
    has_line "$dialog" "control 1028 Static visible=1 Products installed:" && break
    sleep 0.3
  done
  check "the dialog follows the box" has_line "$dialog" "control 1028 Static visible=1 Products installed:"
  check "the box is gone" [ "$(probe_reader list | grep -c "$PROBE_TITLE")" = 1 ]
  probe_screenshot "$shots/probe_restore_${case_name}_dialog.png"
  probe_reader close "$PROBE_TITLE" >/dev/null
  check "program ends when the dialog is closed" probe_wait_end 20
  report_text=$(tr -d '\r' <"$report" 2>/dev/null)
  check "the report is the normal one" [ "$(head -n 1 <<<"$report_text")" = "QAV Probe Results" ]
}

# The run that ends with one warning box: no dialog, the report holds the
# box's text alone.
expect_failure() {  # expect_failure TEXT
  read_box "warning box"
  probe_screenshot "$shots/probe_restore_${case_name}_box.png"
  check "warning icon" box_icon_is "$shots/probe_restore_${case_name}_box.png" warning
  # The reader writes a backslash as two.
  check "warning text" [ "$box_text" = "${1//\\/\\\\}" ]
  probe_reader command "$PROBE_TITLE" 1 >/dev/null
  check "program ends without showing the dialog" probe_wait_end 20
  check "no further window" [ "$(probe_reader list | grep -c "$PROBE_TITLE")" = 0 ]
  report_text=$(tr -d '\r' <"$report" 2>/dev/null)
  check "report holds the failure alone" [ "$report_text" = "$1" ]
}

same() { cmp -s "$1" "$2"; }
# copied LIB: the system folder holds the bundled file; kept LIB FIXTURE [MARK]:
# it still holds what the test put there; absent LIB: it holds nothing.
copied() { check "$1 copied" same "$app_dir/$1" "$sys32/$1"; }
kept() {
  local expected
  expected=$(mktemp)
  place "$(dirname "$expected")" "$(basename "$expected")" "$2" "${3:-}"
  check "$1 kept" same "$expected" "$sys32/$1"
  rm -f "$expected"
}
absent() { check "$1 not copied" [ ! -e "$sys32/$1" ]; }

# All four counters 4096 in the 32-bit view, none in the native view.
expect_counters() {
  local folder lib
  for folder in "$sys32_win" "$sys64_win"; do
    for lib in "${libs[@]}"; do
      check "counter $folder\\$lib is 4096" [ "$(counter "$counters_key" "$folder\\$lib")" = 0x1000 ]
      check "no counter $folder\\$lib in the native view" \
        [ -z "$(counter "$native_key" "$folder\\$lib")" ]
    done
  done
}
expect_no_counters() {
  local folder lib
  for folder in "$sys32_win" "$sys64_win"; do
    for lib in "${libs[@]}"; do
      check "no counter $folder\\$lib" [ -z "$(counter "$counters_key" "$folder\\$lib")$(counter "$native_key" "$folder\\$lib")" ]
    done
  done
}

make_counters_key() {
  reg add "$counters_key" /f >/dev/null
  # An existing counter of any value is overwritten.
  reg add "$counters_key" /v "$sys64_win\\qav_uninstall.dll" /t REG_DWORD /d 7 /f >/dev/null
}

probe_display_up || exit 1

case $case_name in
  copy_newer)
    # Newer bundled qav_install.dll over an older one; qav_uninstall.dll
    # missing from the system folder.
    make_counters_key
    place "$sys32" qav_install.dll fixture_ver_product
    place "$app_dir" qav_install.dll fixture_ver_long
    place "$app_dir" qav_uninstall.dll fixture_ver_product bundled
    restore_start
    expect_success
    copied qav_install.dll
    copied qav_uninstall.dll
    expect_counters
    ;;
  same_or_older)
    # Equal versions (the copies differ only after the image) and an older
    # bundled version whose low half is the greater one: nothing is copied,
    # the counters are still set.
    make_counters_key
    place "$sys32" qav_install.dll fixture_ver_product
    place "$app_dir" qav_install.dll fixture_ver_product bundled
    place "$sys32" qav_uninstall.dll fixture_ver_product
    place "$app_dir" qav_uninstall.dll fixture_ver_older
    restore_start
    expect_success
    kept qav_install.dll fixture_ver_product
    kept qav_uninstall.dll fixture_ver_product
    expect_counters
    ;;
  no_version)
    # A bundled file without a version resource, and one whose version
    # resource is larger than 8 KB, count as version 0.
    make_counters_key
    place "$app_dir" qav_install.dll fixture_nover
    place "$sys32" qav_uninstall.dll fixture_ver_older
    place "$app_dir" qav_uninstall.dll fixture_ver_huge
    restore_start
    expect_success
    absent qav_install.dll
    kept qav_uninstall.dll fixture_ver_older
    expect_counters
    ;;
  nothing_bundled)
    # The program folder holds neither file: counters only.
    make_counters_key
    place "$sys32" qav_install.dll fixture_ver_product
    restore_start
    expect_success
    kept qav_install.dll fixture_ver_product
    absent qav_uninstall.dll
    expect_counters
    ;;
  windows_32bit)
    # On 32-bit Windows the x86 system folder is system32 and the registry
    # is never touched.
    "$PROBE_LOADER" reg add 'HKCU\Software\Wine\AppDefaults\qav_probe_gui.exe' /v Version /d winxp /f >/dev/null
    make_counters_key
    reg delete "$counters_key" /va /f >/dev/null
    place "$app_dir" qav_install.dll fixture_ver_product
    restore_start
    expect_success
    check "qav_install.dll copied to system32" same "$app_dir/qav_install.dll" "$drive_c/windows/system32/qav_install.dll"
    absent qav_install.dll
    expect_no_counters
    check "no counter at all" [ -z "$(reg query "$counters_key" | grep REG_)" ]
    ;;
  copy_locked)
    # The target is held open by another process: the copy fails, and
    # nothing after it is done.
    make_counters_key
    place "$sys32" qav_install.dll fixture_ver_product
    place "$app_dir" qav_install.dll fixture_ver_long
    place "$app_dir" qav_uninstall.dll fixture_ver_product
    hold_out=$(mktemp)
    timeout -k 5 140 "$PROBE_LOADER" "$PROBE_BIN/filehold_helper.exe" \
      "$sys32_win\\qav_install.dll" 120000 >"$hold_out" 2>&1 </dev/null &
    hold_pid=$!
    for _ in $(seq 1 100); do grep -q held "$hold_out" && break; sleep 0.1; done
    check "the target is held open" grep -q held "$hold_out"
    restore_start
    expect_failure "Shared library restoration failed.  Details: failed to copy bundled 'qav_install.dll' to the system folder (source path = '$app_win\\qav_install.dll', target path = '$sys32_win\\qav_install.dll', last error = 32)."
    kill "$hold_pid" 2>/dev/null
    wait "$hold_pid" 2>/dev/null
    hold_pid=
    rm -f "$hold_out"
    kept qav_install.dll fixture_ver_product
    absent qav_uninstall.dll
    check "no counter set" [ -z "$(counter "$counters_key" "$sys32_win\\qav_install.dll")" ]
    ;;
  no_counters_key)
    # Without the SharedDlls key the first counter fails; the copy made
    # before it stays.
    reg delete "$counters_key" /f >/dev/null
    place "$app_dir" qav_install.dll fixture_ver_product
    restore_start
    expect_failure "Shared library restoration failed.  Details: failed to open registry key containing shared library counters (folder = '$sys32_win', filename = 'qav_install.dll', result = 2)."
    copied qav_install.dll
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$case_name: $failures failed check(s)"
[ "$failures" = 0 ]
