# Environment of every Wine run of the tests. Sourced with QAV_WINEPREFIX set.
export WINEPREFIX="${QAV_WINEPREFIX:?QAV_WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Texts with times must not depend on the machine running the tests.
export TZ=UTC LANG=C LC_ALL=C
# A test never gets a real display unless it starts its own Xvfb: message
# boxes then return at once instead of waiting for a click.
unset DISPLAY
WINE_LOADER=/usr/lib/wine/wine64
WINE_SERVER=/usr/lib/wine/wineserver
