#!/usr/bin/env bash
# Downloads one of Debian's source packages with a private apt configuration: the deb-src
# list, the package lists and apt's cache live under CACHE_DIR/apt, so nothing of the
# machine's own apt set-up changes and no root is needed. apt checks every file against the
# archive's signed index (Debian's keyring).
#
#   debian-source.sh SUITE PACKAGE VERSION_PREFIX CACHE_DIR
#
# VERSION_PREFIX is matched against the version without its epoch: 1.0.26 takes 2:1.0.26-1.
#
# Prints the path of the upstream tarball (the .orig or native tarball) on standard output.
# Exits 77, saying why, when the archive cannot be reached or has no such source.
# VELKORA_DEBIAN_MIRROR names another mirror (default http://deb.debian.org/debian).
set -euo pipefail
suite=$1 package=$2 pattern=$3 cache=$4
mirror=${VELKORA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
apt=$cache/apt
out=$cache/debian/$package
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/parts" "$apt/prefs" "$out"

skip() { echo "debian-source: $*" >&2; exit 77; }
[ -f "$keyring" ] || skip "$keyring is missing (Debian's debian-archive-keyring package)"

# One deb-src line per suite asked for so far.
list=$apt/sources.list
line="deb-src [signed-by=$keyring] $mirror $suite main"
touch "$list"
grep -qxF "$line" "$list" || echo "$line" >> "$list"
options=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt/parts"
         -o "Dir::Etc::Preferences=$apt/none" -o "Dir::Etc::PreferencesParts=$apt/prefs"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt" -o "Dir::Cache::pkgcache="
         -o "Dir::Cache::srcpkgcache=" -o Debug::NoLocking=1 -o APT::Get::List-Cleanup=0)
# As root apt would hand the downloads to its own user, who may not reach a home directory.
[ "$(id -u)" -ne 0 ] || options+=(-o APT::Sandbox::User=root)

# The lists are read again when a day old, or when this suite is new to them.
stamp=$apt/lists/$suite.stamp
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
    apt-get "${options[@]}" -qq update > "$apt/update.log" 2>&1 \
        || skip "the package lists of $mirror $suite could not be read: $(tail -n 1 "$apt/update.log")"
    touch "$stamp"
fi
version=$(apt-cache "${options[@]}" showsrc "$package" 2>/dev/null \
    | awk -v p="$package" '/^Package: /{ok = ($2 == p)} ok && /^Version: /{print $2}' \
    | while read -r v; do [[ ${v#*:} == "$pattern"* ]] && echo "$v"; done \
    | sort -V | tail -n 1) || true
[ -n "$version" ] || skip "$suite has no source of $package matching $pattern"
(cd "$out" && apt-get "${options[@]}" -qq source --download-only "$package=$version" \
    > "$apt/source.log" 2>&1) \
    || skip "$package $version could not be downloaded: $(grep -m1 -E '^(E|W):' "$apt/source.log")"
upstream=${version#*:}
upstream=${upstream%-*}
tarball=$(ls "$out/${package}_$upstream".orig.tar.* "$out/${package}_$upstream".tar.* 2>/dev/null \
    | grep -v '\.asc$' | head -n 1) || true
[ -n "$tarball" ] || skip "$package $version has no upstream tarball"
echo "$tarball"
