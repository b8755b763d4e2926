#!/usr/bin/env bash
# The README quotes the board library example: its indented code block that
# opens a device must appear in the example program, line for line.
#
#   readme_example.sh README.md examples/board_session.c
set -euo pipefail
block=$(awk '
  function flush() { if (buf ~ /LL_OpenDeviceByLogicalId/) { printf "%s", buf; found = 1; exit } buf = "" }
  /^    / || (/^$/ && buf != "") { buf = buf substr($0, 5) "\n"; next }
  { flush() }
  END { if (!found) flush() }' "$1")
if [ -z "$block" ]; then
  echo "$1 has no code block that calls LL_OpenDeviceByLogicalId" >&2
  exit 1
fi
program=$(cat "$2")
if [[ "$program" != *"$block"* ]]; then
  echo "the code block of $1 is not in $2:" >&2
  echo "$block" >&2
  exit 1
fi
echo "the example of $1 is the code of $2"
