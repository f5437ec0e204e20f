#!/usr/bin/env bash
# Finds the source tarball of one piece the build needs and prints its path: the copy in
# ../shared when there is one (VELKORA_SHARED names another place), else the one Debian's
# source package brings, downloaded once into the cache
# (${VELKORA_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/velkora}/sources/).
#
#   source-tarball.sh [--offline] NAME
#
# NAME is one of the table below. --offline only looks (the build's configure step uses it).
# Exits 77, saying why on standard error, when the piece is to be had from nowhere.
set -euo pipefail
offline=0
[ "${1:-}" = --offline ] && { offline=1; shift; }
name=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shared=$(realpath -m "${VELKORA_SHARED:-$here/../../../shared}")
cache=${VELKORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velkora}

# name | in ../shared | Debian suite | source package | upstream version
# dfu-util 0.10 was never in Debian: only ../shared has it.
table="
dfu-util-0.11 dfu-util/dfu-util-0.11.tar.gz bookworm dfu-util 0.11
dfu-util-0.10 dfu-util/dfu-util-0.10.tar.gz - - -
dfu-util-0.9 dfu-util/dfu-util-0.9.tar.gz bullseye dfu-util 0.9
libusb-1.0.26 windows/libusb-1.0.26.tar.bz2 bookworm libusb-1.0 1.0.26
qtbase-5.15.8 - bookworm qtbase-opensource-src 5.15.8
"
read -r _ in_shared suite package version < <(echo "$table" | grep "^$name " || true) \
    || { echo "source-tarball: no piece named $name" >&2; exit 2; }

if [ "$in_shared" != - ] && [ -f "$shared/$in_shared" ]; then
    realpath "$shared/$in_shared"
    exit 0
fi
cached=$(ls "$cache/sources/$name".tar.* 2>/dev/null | head -n 1) || true
if [ -n "$cached" ] && [ -f "$cached" ]; then
    echo "$cached"
    exit 0
fi
if [ "$suite" = - ]; then
    echo "source-tarball: $name is in no Debian release; only $shared/$in_shared would have it" >&2
    exit 77
fi
if [ $offline -eq 1 ]; then
    echo "source-tarball: $name is neither in $shared nor in $cache/sources" >&2
    exit 77
fi
echo "source-tarball: $name from Debian's $suite source package $package" >&2
tarball=$("$here/debian-source.sh" "$suite" "$package" "$version" "$cache")
mkdir -p "$cache/sources"
# Named as upstream names it, with the compression Debian chose.
ln -sf "$tarball" "$cache/sources/$name.tar.${tarball##*.tar.}"
echo "$cache/sources/$name.tar.${tarball##*.tar.}"
