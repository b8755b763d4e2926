# Environment of every Wine run of the tests. Sourced with QAV_WINEPREFIX set.
#
# The x86 tests also set QAV_WINE_LOADER to a loader of the private 32-bit
# Wine (wine32-make.sh): its WoW64 folder's wine64 for a 64-bit prefix whose
# 32-bit programs run under emulation, or its 32-bit loader together with
# QAV_WINEARCH=win32 for a 32-bit prefix. Every prefix is served by the
# system's wineserver.
export WINEPREFIX="${QAV_WINEPREFIX:?QAV_WINEPREFIX must name the test prefix}"
if [ -n "${QAV_WINEARCH:-}" ]; then export WINEARCH="$QAV_WINEARCH"; fi
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Texts with times must not depend on the machine running the tests.
export TZ=UTC LANG=C LC_ALL=C
# A test never gets a real display unless it starts its own Xvfb: message
# boxes then return at once instead of waiting for a click.
unset DISPLAY
WINE_LOADER="${QAV_WINE_LOADER:-/usr/lib/wine/wine64}"
WINE_SERVER=/usr/lib/wine/wineserver
