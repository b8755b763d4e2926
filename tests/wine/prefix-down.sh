#!/usr/bin/env bash
# Stops the test run's wineserver; the prefix stays for inspection.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
"$WINE_SERVER" -k 2>/dev/null || true
echo "wineserver stopped"
