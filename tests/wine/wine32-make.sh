#!/usr/bin/env bash
# Makes the private 32-bit Wine of the x86 tests in the folder given (inside
# the x86 build folder); does nothing when it is there already.
#
# The kernel here runs no 32-bit code, so Debian's 32-bit Wine runs under
# user-mode emulation (qemu-i386 of qemu-user 10 from the backports suite; the
# 7.2 of the main suite cannot reserve Wine's address space). Nothing is
# installed system-wide: the packages are downloaded with a private apt
# configuration (the machine's own sources and keyrings, plus the i386
# architecture and the backports suite) and unpacked into a private root.
# FreeType is left out (the tests draw no windows; with it the 32-bit side
# of a WoW64 prefix meets an instruction the emulator lacks): every 32-bit
# process warns about the fonts on its Linux error output, never into the
# output of the Windows program.
#
#   DIR/root    the unpacked i386 packages; usr/lib/wine/wine is a script that
#               runs the 32-bit loader (wine.real) under qemu-i386
#   DIR/qemu    the unpacked qemu-user package
#   DIR/wow64   a copy of the system's 64-bit loader with the 32-bit script
#               beside it and links to the system's Wine libraries: the 64-bit
#               side of a WoW64 prefix starts 32-bit programs through the
#               "wine" of its own folder, which the system's folder lacks
set -euo pipefail
dir=${1:?usage: wine32-make.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp="$dir/ready"
[ -f "$stamp" ] && exit 0

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
wine_version=$(dpkg-query -W -f='${Version}' libwine)
sysarch=$(dpkg --print-architecture)
apt="$dir/apt"
rm -rf "$apt" "$dir/root" "$dir/qemu" "$dir/wow64"
mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/state/lists/partial" \
         "$apt/cache/archives/partial" "$apt/debs"
: >"$apt/state/status"

# The machine's own sources of this release, one-line form. Options in
# brackets are kept; the main suite's entry also gives the backports entry.
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -e 's/#.*//' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: one "deb [signed-by=K] URI SUITE COMPONENTS" line each.
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          opt = (signed != "") ? "[signed-by=" signed "] " : ""
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            print "deb " opt u[i] " " s[j] " " comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0
        else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0
        else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0
        else if (key == "enabled") enabled = tolower($0)
      }
      END { flush() }' "$f"
  done
} | awk -v c="$codename" '
    $1 == "deb" {
      # Fields after the options: URI, suite, components.
      i = 2; opt = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opt = opt $i " "; i++ } opt = opt $i " "; i++ }
      uri = $i; suite = $(i + 1)
      if (suite != c && index(suite, c "-") != 1) next
      print
      if (suite == c && !main) {
        main = 1; line = "deb " opt uri " " c "-backports"
        for (k = i + 2; k <= NF; k++) line = line " " $k
        print line
      }
    }' >"$apt/sources.list"
grep -q -- "-backports " "$apt/sources.list" || {
  echo "wine32-make.sh: no apt source of $codename found on this machine" >&2; exit 1; }

cat >"$apt/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt/sources.list";
Dir::Etc::sourceparts "$apt/sources.list.d";
Dir::Etc::preferences "$apt/preferences";
Dir::Etc::preferencesparts "$apt/preferences.d";
Dir::State "$apt/state";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Architecture "$sysarch";
APT::Architectures { "$sysarch"; "i386"; };
APT::Sandbox::User "root";
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Post-Invoke;
EOF
aptc=(-c "$apt/apt.conf" -qq)

echo "wine32-make.sh: downloading the 32-bit Wine $wine_version and qemu-user from $codename-backports"
apt-get "${aptc[@]}" update
qemu_version=$(apt-cache "${aptc[@]}" madison qemu-user | awk -F'|' -v s="$codename-backports" \
  '$3 ~ s { gsub(/ /, "", $2); print $2; exit }')
[ -n "$qemu_version" ] || { echo "wine32-make.sh: no qemu-user in $codename-backports" >&2; exit 1; }
(cd "$apt/debs" && apt-get "${aptc[@]}" download \
  "wine32:i386=$wine_version" "libwine:i386=$wine_version" libc6:i386 libgcc-s1:i386 \
  "qemu-user=$qemu_version")

for deb in "$apt"/debs/*_i386.deb; do dpkg-deb -x "$deb" "$dir/root"; done
# Of the emulators only the i386 one is needed.
mkdir -p "$dir/qemu"
dpkg-deb --fsys-tarfile "$apt"/debs/qemu-user_*.deb | tar -x -C "$dir/qemu" ./usr/bin/qemu-i386
root="$dir/root"
qemu="$dir/qemu/usr/bin/qemu-i386"
[ -x "$qemu" ] || { echo "wine32-make.sh: qemu-i386 not in the qemu-user package" >&2; exit 1; }

# The private loader must find the private libraries, never the host's.
ldconfig -r "$root"

# The 32-bit loader re-executes itself (and starts every child) through
# bin_dir/wine: that name runs it under the emulator, and -0 keeps argv[0] on
# the script so every re-exec comes back through it.
mv "$root/usr/lib/wine/wine" "$root/usr/lib/wine/wine.real"
cat >"$root/usr/lib/wine/wine" <<EOF
#!/bin/sh
exec "$qemu" -L "$root" -0 "$root/usr/lib/wine/wine" "$root/usr/lib/wine/wine.real" "\$@"
EOF
chmod +x "$root/usr/lib/wine/wine"

# user32 loads zlib1.dll, which the i386 package leaves out; the system's
# amd64 package carries the 32-bit one for WoW64.
sys_wine=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/wine
cp "$sys_wine/i386-windows/zlib1.dll" "$root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"

# The WoW64 loader folder: the 64-bit loader finds its libraries relative to
# its own folder, so the layout of /usr/lib is copied with links.
wow="$dir/wow64"
mkdir -p "$wow/lib/wine" "$wow/lib/$(basename "$(dirname "$sys_wine")")" "$wow/share"
cp /usr/lib/wine/wine64 "$wow/lib/wine/wine64"
ln -s /usr/lib/wine/wineserver "$wow/lib/wine/wineserver"
ln -s /usr/lib/wine/wineserver64 "$wow/lib/wine/wineserver64"
ln -s "$root/usr/lib/wine/wine" "$wow/lib/wine/wine"
ln -s "$sys_wine" "$wow/lib/$(basename "$(dirname "$sys_wine")")/wine"
ln -s /usr/share/wine "$wow/share/wine"

touch "$stamp"
echo "wine32-make.sh: private 32-bit Wine ready in $dir"
