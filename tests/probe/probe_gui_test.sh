#!/usr/bin/env bash
# Window tests of the System Probe: the real program on an X display of its
# own (Xvfb) inside a Wine virtual desktop, read and driven from another
# process as a user would, with its report read from the prefix's desktop.
#
#   probe_gui_test.sh CASE BIN_DIR SCREENSHOT_DIR
#
# Cases: sample, empty, init_failure, report_locked. Every step has a time
# limit and the whole test a hard deadline; whatever it started is ended.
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

cleanup() {
  probe_kill
  probe_display_down
  "$PROBE_LOADER" reg delete 'HKCU\Software\Wine\AppDefaults\qav_probe_gui.exe' /f >/dev/null 2>&1
  "$top/probe/sample/sample.sh" remove "$WINEPREFIX" >/dev/null 2>&1
  [ -n "${report:-}" ] && rm -rf "$report"
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
}
trap cleanup EXIT
trap 'echo "FAILED: deadline passed"; exit 1' TERM
# Hard deadline for the whole case, below the CTest time-out.
(sleep 150; kill -TERM $$) >/dev/null 2>&1 &
watchdog=$!

report=$(probe_report_path) || { echo "FAILED: no desktop folder in the prefix"; exit 1; }
rm -rf "$report"
probe_display_up || exit 1

# Reads the dialog once it is up and checks what every run shows.
read_dialog() {
  check "the dialog is shown" probe_wait_window "$PROBE_TITLE" 40
  dialog=$(probe_reader dump "$PROBE_TITLE")
  echo "$dialog"
  check "title and caption label" has_line "$dialog" "control 1028 Static visible=1 Products installed:"
  check "file list columns" has_line "$dialog" "column 1031 0 width=478 Name"
  check "file list columns" has_line "$dialog" "column 1031 1 width=56 Version"
  check "file list columns" has_line "$dialog" "column 1031 2 width=120 Modified"
  check "key list columns" has_line "$dialog" "column 1032 0 width=423 Name"
  check "key list columns" has_line "$dialog" "column 1032 1 width=65 Data Type"
  check "key list columns" has_line "$dialog" "column 1032 2 width=166 Value"
}

# The text boxes undo every change: typed keys, a backspace, a paste.
check_guards() {
  local before after id
  for id in 1033 1035; do
    before=$(grep "^control $id " <<<"$dialog")
    probe_reader type "$PROBE_TITLE" "$id" "typed text" >/dev/null
    after=$(probe_reader dump "$PROBE_TITLE" | grep "^control $id ")
    check "text box $id unchanged after typing" [ "$before" = "$after" ]
  done
}

# The report as lines without their carriage returns; every line must have one.
read_report() {
  check "report written" [ -f "$report" ]
  report_text=$(tr -d '\r' <"$report" 2>/dev/null)
  local lines crlf
  lines=$(wc -l <"$report" 2>/dev/null)
  crlf=$(grep -c $'\r$' "$report" 2>/dev/null)
  check "every report line ends with CR LF" [ "$lines" = "$crlf" ]
  # A text that already holds CR LF (a failure with its details) must not
  # gain a second carriage return on disk.
  check "no carriage return but the one that ends a line" [ "$(LC_ALL=C grep -c $'\r.' "$report")" = 0 ]
}

check_header() {
  local head
  head=$(head -n 9 <<<"$report_text")
  check "report header" grep -qzP '^QAV Probe Results\n-{17}\n\nQAV Probe version: 4\.10\nInstallation library version: 4\.10\nInformation logged at: \d\d:\d\d:\d\d \d\d/\d\d/\d\d\nOperating system: Windows 7 \(64-bit\)\n\nEmail this file to: \S+@\S+\s*$' <<<"$head"
}

section() {  # section TITLE: the body lines of one report section
  awk -v t="$1" '$0 == t {on = 1; getline; next} on && /^$/ {exit} on {print}' <<<"$report_text"
}

case $case_name in
  sample)
    "$top/probe/sample/sample.sh" install "$WINEPREFIX" || exit 1
    probe_start
    read_dialog
    probe_screenshot "$shots/probe_sample.png"
    check "screenshot taken" [ -s "$shots/probe_sample.png" ]
    expected='Kallix-ARINC v2.10 Serial Number: KX7-004711\r\nVantrel-1553-API v6.40 is installed for a Kindrow-1553 defined as Device 0\r\nVantrel-1553-API v6.40 is installed for a Elvorth-1553 on a Carrier defined as Device 2\r\nUstrane-CSDB v1.05\r\n'
    check "products text box" has_line "$dialog" "control 1033 Edit visible=1 $expected"
    check "file label" has_line "$dialog" "control 1001 Static visible=1 Detected 3 related files:"
    check "key label" has_line "$dialog" "control 1002 Static visible=1 Detected 4 related registry keys:"
    check "file list rows" has_line "$dialog" "list 1031 columns=3 rows=3"
    check "file row" has_line "$dialog" 'cell 1031 1 0 C:\\windows\\system32\\drivers\\qavdev.sys'
    check "key list rows" has_line "$dialog" "list 1032 columns=3 rows=4"
    check "numeric key row" has_line "$dialog" 'cell 1032 2 0 System\\CurrentControlSet\\Services\\WinRT\\WinRTdev0\\Parameters\\Section0\\MemoryAddress'
    check "numeric key type" has_line "$dialog" "cell 1032 2 1 NUMERIC"
    check "numeric key value" has_line "$dialog" "cell 1032 2 2 0x000D0000"
    # The issues box holds one line per issue, numbered from 1; the label
    # counts them; the report holds the same lines wrapped at blanks within
    # 80 columns (collapsed blanks aside, as a break drops its blank).
    issues_screen=$(grep '^control 1035 ' <<<"$dialog" | sed -e 's/^control 1035 Edit visible=1 //' \
      -e 's/\\r\\n/\n/g' -e 's/\\\\/\\/g' | grep .)
    issue_count=$(grep -c . <<<"$issues_screen")
    check "issues shown" [ "$issue_count" -gt 0 ]
    check "issues numbered from 1" awk '$0 !~ "^" NR ":  " {bad = 1} END {exit bad}' <<<"$issues_screen"
    check "issues label" has_line "$dialog" \
      "control 1000 Static visible=1 Detected $issue_count installation issue$([ "$issue_count" = 1 ] || echo s):"
    check_guards
    # The About box from the system menu, closed with its OK button.
    probe_reader syscommand "$PROBE_TITLE" 16 >/dev/null
    check "About box shown" probe_wait_window "About System Probe" 20
    about=$(probe_reader dump "About System Probe")
    echo "$about"
    probe_screenshot "$shots/probe_about.png"
    check "About product line" has_line "$about" "control 1108 Static visible=1 System Probe v4.10"
    check "About copyright" grep -q "^control 1343 Static visible=1 Copyright (C) Tolvaren" <<<"$about"
    probe_reader command "About System Probe" 1 >/dev/null
    check "About box closed" probe_reader gone "About System Probe" 10000
    check "dialog still open" probe_reader wait "$PROBE_TITLE" 1000
    probe_reader close "$PROBE_TITLE" >/dev/null
    check "program ends when the dialog is closed" probe_wait_end 20
    read_report
    check_header
    check "products section" [ "$(section 'Installed Products')" = "$(printf '%s\n' \
      'Kallix-ARINC v2.10 Serial Number: KX7-004711' \
      'Vantrel-1553-API v6.40 is installed for a Kindrow-1553 defined as Device 0' \
      'Vantrel-1553-API v6.40 is installed for a Elvorth-1553 on a Carrier defined as Device 2' \
      'Ustrane-CSDB v1.05')" ]
    check "files section" grep -qxP '2:  C:\\windows\\system32\\drivers\\qavdev\.sys    \d+/\d+/\d+ \d+:\d\d [AP]M' <<<"$(section 'Detected Files')"
    check "keys section" has_line "$(section 'Detected Registry Keys')" '3:  System\CurrentControlSet\Services\WinRT\WinRTdev0\Parameters\Section0\MemoryAddress  NUMERIC  0x000D0000'
    check "section heads" grep -qzP '\n\n\nInstalled Products\n-{18}\n' <<<"$report_text"
    issues_report=$(section 'Installation Issues')
    check "issue report lines within 80 columns" \
      awk 'length($0) > 80 && index($0, " ") {bad = 1} END {exit bad}' <<<"$issues_report"
    check "issue report lines are the wrapped issues" [ "$(awk '/^[0-9]+:  / {if (n++) print line; line = $0; next}
      {line = line " " $0} END {if (n) print line}' <<<"$issues_report" | tr -s ' ')" = "$(tr -s ' ' <<<"$issues_screen")" ]
    ;;
  empty)
    probe_start
    read_dialog
    probe_screenshot "$shots/probe_empty.png"
    check "products empty text" has_line "$dialog" "control 1033 Edit visible=1 No installed products were detected."
    check "labels keep their texts" has_line "$dialog" "control 1001 Static visible=1 Detected files:"
    check "labels keep their texts" has_line "$dialog" "control 1002 Static visible=1 Detected registry keys:"
    check "labels keep their texts" has_line "$dialog" "control 1000 Static visible=1 Installation issues:"
    check "file list empty row" has_line "$dialog" "cell 1031 0 0 No related files were detected."
    check "key list empty row" has_line "$dialog" "cell 1032 0 0 No related registry keys were detected."
    check "one row each" [ "$(grep -c '^list .* rows=1$' <<<"$dialog")" = 2 ]
    # Enter in a dialog without buttons is IDOK: the dialog ends.
    probe_reader command "$PROBE_TITLE" 1 >/dev/null
    check "program ends on IDOK" probe_wait_end 20
    read_report
    check_header
    check "products empty text in report" [ "$(section 'Installed Products')" = "No installed products were detected." ]
    check "files empty text in report" [ "$(section 'Detected Files')" = "No related files were detected." ]
    check "keys empty text in report" [ "$(section 'Detected Registry Keys')" = "No related registry keys were detected." ]
    ;;
  init_failure)
    # A Windows the library does not support: initialisation fails.
    "$PROBE_LOADER" reg add 'HKCU\Software\Wine\AppDefaults\qav_probe_gui.exe' /v Version /d win10 /f >/dev/null
    probe_start
    check "warning box shown" probe_wait_window "$PROBE_TITLE" 40
    box=$(probe_reader dump "$PROBE_TITLE")
    echo "$box"
    probe_screenshot "$shots/probe_init_failure.png"
    check "the box, not the dialog" grep -q "^control 1 Button visible=1 OK$" <<<"$box"
    check "no other button" [ "$(grep -c ' Button ' <<<"$box")" = 1 ]
    check "box text" grep -qF 'Failed to initialize installation library.\r\n\r\nDetails: failed to obtain operating system version.' <<<"$box"
    check "no list on screen" [ "$(grep -c SysListView32 <<<"$box")" = 0 ]
    probe_reader command "$PROBE_TITLE" 1 >/dev/null
    check "program ends without showing the dialog" probe_wait_end 20
    read_report
    check "report holds the failure alone" [ "$report_text" = "$(printf '%s\n' \
      'Failed to initialize installation library.' '' \
      'Details: failed to obtain operating system version.')" ]
    ;;
  report_locked)
    # The report's name is taken by a folder: the file cannot be opened.
    mkdir -p "$report"
    probe_start
    check "warning box shown" probe_wait_window "$PROBE_TITLE" 40
    box=$(probe_reader dump "$PROBE_TITLE")
    echo "$box"
    check "box names the path" grep -qF "Failed to open result file 'C:\\\\users\\\\" <<<"$box"
    check "box names the path" grep -qF "\\\\Desktop\\\\QAV Report.txt' for writing." <<<"$box"
    probe_reader command "$PROBE_TITLE" 1 >/dev/null
    read_dialog
    probe_screenshot "$shots/probe_report_locked.png"
    check "the sections still run" has_line "$dialog" "control 1033 Edit visible=1 No installed products were detected."
    check "no second box" [ "$(probe_reader list | grep -c "$PROBE_TITLE")" = 1 ]
    probe_reader close "$PROBE_TITLE" >/dev/null
    check "program ends" probe_wait_end 20
    check "no report file" [ -d "$report" ]
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$case_name: $failures failed check(s)"
[ "$failures" = 0 ]
