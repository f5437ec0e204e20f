#!/usr/bin/env bash
# Prints the path of a static MinGW Qt packed as qt5-mingw-static.tar.xz: the ready copy in
# ../shared/windows when there is one, else the one built by build-qt-mingw.sh and cached in
# ${VELKORA_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/velkora}/qt5-mingw/, keyed by Qt's version
# and the recipe. Without either it builds it there once, from Debian's qtbase source package.
# Exits 77, saying why, when there is no copy and no source.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shared=$(realpath -m "${VELKORA_SHARED:-$here/../../../shared}")
cache=${VELKORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velkora}
qt_version=5.15.8

if [ -f "$shared/windows/qt5-mingw-static.tar.xz" ]; then
    realpath "$shared/windows/qt5-mingw-static.tar.xz"
    exit 0
fi
recipe=$here/build-qt-mingw.sh
key=$qt_version-$(sha256sum "$recipe" | cut -c1-16)
dir=$cache/qt5-mingw/$key
if [ -f "$dir/qt5-mingw-static.tar.xz" ]; then
    echo "$dir/qt5-mingw-static.tar.xz"
    exit 0
fi
source_tar=$("$here/../sources/source-tarball.sh" "qtbase-$qt_version")
echo "mingw-qt: building the MinGW Qt $qt_version once, into $dir: about an hour on two cores" \
     "(log: $dir.log); later builds take it from there" >&2
mkdir -p "$(dirname "$dir")"
started=$(date +%s)
# Built beside the cache entry and moved in whole, so that a cut build leaves no entry.
rm -rf "$dir.partial"
if ! nice -n 10 "$recipe" "$source_tar" "$dir.partial" > "$dir.log" 2>&1; then
    tail -n 30 "$dir.log" >&2
    echo "mingw-qt: the MinGW Qt build failed; the whole log is $dir.log" >&2
    exit 1
fi
rm -rf "$dir.partial/qt5-mingw-static"
mv "$dir.partial" "$dir"
echo "mingw-qt: the MinGW Qt took $(($(date +%s) - started)) s" >&2
echo "$dir/qt5-mingw-static.tar.xz"
