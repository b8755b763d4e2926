# Runs the System Probe in a Wine prefix on a display of its own, so that it
# can be seen, read and driven from outside. Sourced by the probe command and
# by the probe's window tests; every function reports failure by its status.
#
# Needs: PROBE_BIN (folder of qav_probe_gui.exe, qav_install_64.dll and
# winreader_helper.exe) and WINEPREFIX. Sets DISPLAY while a session runs.

PROBE_LOADER=/usr/lib/wine/wine64
PROBE_SERVER=/usr/lib/wine/wineserver
PROBE_DESKTOP=qavprobe
PROBE_TITLE="System Probe"
# The dialog is about 830 x 630 pixels with its title bar: the screen leaves
# room around it.
PROBE_SCREEN=1024x768
PROBE_XVFB_PID=
PROBE_PID=

# Starts Xvfb on the first free display number.
probe_display_up() {
  local n
  for n in $(seq 91 160); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 ${PROBE_SCREEN}x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
    PROBE_XVFB_PID=$!
    local i
    for i in $(seq 1 100); do
      if [ -e "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$PROBE_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$PROBE_XVFB_PID" 2>/dev/null
    wait "$PROBE_XVFB_PID" 2>/dev/null
    PROBE_XVFB_PID=
  done
  echo "no free X display" >&2
  return 1
}

probe_display_down() {
  if [ -n "$PROBE_XVFB_PID" ]; then
    kill "$PROBE_XVFB_PID" 2>/dev/null
    wait "$PROBE_XVFB_PID" 2>/dev/null
    PROBE_XVFB_PID=
  fi
  unset DISPLAY
}

# probe_reader ARGS...: the Windows-side reader on the probe's desktop.
# Its output comes without the carriage returns of Windows line ends.
probe_reader() {
  timeout -k 5 60 "$PROBE_LOADER" "$PROBE_BIN/winreader_helper.exe" "$PROBE_DESKTOP" "$@" \
    | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# probe_start [ARGS...]: starts the probe on a virtual desktop of the display;
# returns at once.
probe_start() {
  (cd "$PROBE_BIN" && exec "$PROBE_LOADER" explorer "/desktop=$PROBE_DESKTOP,$PROBE_SCREEN" \
     qav_probe_gui.exe "$@") >/dev/null 2>&1 </dev/null &
  PROBE_PID=$!
}

# probe_wait_window TITLE [SECONDS]
probe_wait_window() {
  probe_reader wait "$1" "$(( ${2:-30} * 1000 ))" >/dev/null
}

# probe_wait_end [SECONDS]: waits for the probe to end; ends it by force
# after the time.
probe_wait_end() {
  local limit=$(( ${1:-20} * 5 )) i ended=1
  for i in $(seq 1 "$limit"); do
    probe_reader running qav_probe_gui.exe || { ended=0; break; }
    sleep 0.2
  done
  probe_kill
  return $ended
}

# Ends what the session started: the probe (by its image name, inside the
# prefix), the desktop's explorer and the launcher process.
probe_kill() {
  timeout -k 5 30 "$PROBE_LOADER" "$PROBE_BIN/winreader_helper.exe" "$PROBE_DESKTOP" \
    terminate qav_probe_gui.exe >/dev/null 2>&1 || true
  if [ -n "$PROBE_PID" ]; then
    local i
    for i in $(seq 1 50); do kill -0 "$PROBE_PID" 2>/dev/null || break; sleep 0.1; done
    kill "$PROBE_PID" 2>/dev/null
    wait "$PROBE_PID" 2>/dev/null
    PROBE_PID=
  fi
}

# probe_screenshot FILE
probe_screenshot() {
  /usr/bin/import -display "$DISPLAY" -window root "$1"
}

# The report's place in the prefix: the Windows user's desktop.
probe_report_path() {
  local d
  for d in "$WINEPREFIX"/drive_c/users/*/Desktop; do
    [ "$(basename "$(dirname "$d")")" = Public ] && continue
    echo "$d/QAV Report.txt"
    return 0
  done
  return 1
}
