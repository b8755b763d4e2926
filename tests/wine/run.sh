#!/usr/bin/env bash
# Runs one Windows program of the test build under the test prefix.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
exec "$WINE_LOADER" "$@"
