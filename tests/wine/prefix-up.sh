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
# The 32-bit loader cannot start a server of its own: its server must find
# the prefix folder. The 64-bit loader must find none, or it takes the
# folder for a prefix made already and leaves its 32-bit half out.
if [ -n "${QAV_WINE_LOADER:-}" ]; then
  mkdir -p "$WINEPREFIX"
else
  mkdir -p "$(dirname "$WINEPREFIX")"
fi

# Detached from every pipe: otherwise CTest waits for the server to exit.
setsid nohup "$WINE_SERVER" -p >"$WINEPREFIX.server.log" 2>&1 </dev/null &
"$WINE_LOADER" wineboot -i >"$WINEPREFIX.boot.log" 2>&1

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
