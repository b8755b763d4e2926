#!/usr/bin/env bash
# Runs one Windows program of the test build under the test prefix.
#
# Now and then Wine fails to start a program at all (no output, a failure
# status) while the processes of the previous test are still going away.
# Every program run through here prints something once it runs, so such a
# run is tried once more; a program that ran is never run again.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$WINE_LOADER" "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then break; fi
  echo "run.sh: $1 did not start (status $rc); starting it once more" >&2
  sleep 1
done
exit "$rc"
