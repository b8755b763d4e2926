#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 (bookworm) machine;
# skips what is there. apt-get runs as root, through sudo when needed.
# fonts-wine gives Wine's own fonts, which the probe command copies into its
# prefix: without them the dialog draws its caption buttons as letters and
# cuts its column headers short.
set -euo pipefail
need=()
for p in cmake make g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 \
         binutils-mingw-w64-i686 wine64 wine fonts-wine googletest xvfb imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
