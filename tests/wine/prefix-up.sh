#!/usr/bin/env bash
# Makes a fresh Wine prefix for the test run and starts a persistent wineserver.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"

if [ -d "$WINEPREFIX" ]; then
  "$WINE_SERVER" -k 2>/dev/null || true
  "$WINE_SERVER" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
# The persistent server is detached from every pipe: otherwise CTest waits
# for it to exit.
start_server() { setsid nohup "$WINE_SERVER" -p >"$WINEPREFIX.server.log" 2>&1 </dev/null & }
if [ -n "${QAV_WINE_LOADER:-}" ]; then
  # The 32-bit loader cannot start a server of its own: the persistent one
  # comes first, and it must find the prefix folder.
  mkdir -p "$WINEPREFIX"
  start_server
  "$WINE_LOADER" wineboot -i >"$WINEPREFIX.boot.log" 2>&1
else
  # The 64-bit loader must find no folder, or it takes it for a prefix made
  # already and leaves its 32-bit half out; a server cannot start before the
  # folder exists. So the prefix is made with a server of the loader's own,
  # and the persistent one starts once that has gone.
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$WINE_LOADER" wineboot -i >"$WINEPREFIX.boot.log" 2>&1
  "$WINE_SERVER" -w 2>/dev/null || true
  start_server
fi

# The user folders are symlinks to $HOME; tests write to the desktop.
for d in "$WINEPREFIX"/drive_c/users/*/; do
  for f in Desktop Documents Downloads Music Pictures Videos; do
    if [ -L "$d$f" ]; then rm -f "$d$f"; mkdir -p "$d$f"; fi
  done
done

# A crash gives a plain exit code instead of starting winedbg.
"$WINE_LOADER" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d 'no_such_debugger.exe' /f >/dev/null 2>&1
"$WINE_LOADER" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1
echo "wine prefix ready: $WINEPREFIX"
