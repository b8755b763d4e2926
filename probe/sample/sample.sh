#!/usr/bin/env bash
# The System Probe's sample installation: the registry entries and files of a
# few products and boards, put into (or taken out of) a Wine prefix.
#
#   sample.sh install|remove PREFIX
#
# Kallix-ARINC 2.10 (software, with a serial number) and Ustrane-CSDB 1.05
# (software, under the second maker root); Vantrel-1553-API 6.40 with an ISA
# Kindrow-1553 board as Device 0 (with its WinRT resources) and a PCI Elvorth
# carrier board as Device 2 on WinDriver; an option value; two drivers and an
# INF file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?install or remove}
export WINEPREFIX=${2:?prefix}
export WINEDEBUG=-all
loader=/usr/lib/wine/wine64
files=(
  "drive_c/windows/inf/tvk_0001.inf"
  "drive_c/windows/system32/drivers/qavdev.sys"
  "drive_c/windows/system32/drivers/winrt.sys"
)
keys=(
  'HKLM\Software\Wow6432Node\Arvendale Engineering'
  'HKLM\Software\Wow6432Node\Zelk Quellmar'
  'HKLM\System\CurrentControlSet\Services\WinRT'
)
case $action in
  install)
    # wine's reg import reads UTF-16LE with a byte-order mark reliably.
    reg=$(mktemp --suffix=.reg)
    { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$here/sample.reg.txt"; } >"$reg"
    "$loader" reg import "Z:${reg//\//\\}" >/dev/null
    rm -f "$reg"
    for f in "${files[@]}"; do
      mkdir -p "$(dirname "$WINEPREFIX/$f")"
      printf 'sample file of the QAV System Probe\r\n' >"$WINEPREFIX/$f"
    done
    ;;
  remove)
    for k in "${keys[@]}"; do "$loader" reg delete "$k" /f >/dev/null 2>&1 || true; done
    for f in "${files[@]}"; do rm -f "$WINEPREFIX/$f"; done
    ;;
  *) echo "usage: sample.sh install|remove PREFIX" >&2; exit 2 ;;
esac
