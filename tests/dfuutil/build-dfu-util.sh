#!/bin/sh
# build-dfu-util.sh TARBALL DIR: unpacks a dfu-util release's sources (a tarball of one
# folder: a release tag's, or a released tarball such as Debian's) into DIR and builds DIR/src/dfu-util with autotools. The output goes
# to DIR.log and, on failure, its end to the error stream.
set -eu
tarball=$1
dir=$2
log=$dir.log
rm -rf "$dir"
mkdir -p "$dir"
# A tag's sources have no configure script yet: autogen.sh makes it.
if ! (tar xf "$tarball" -C "$dir" --strip-components=1 \
      && cd "$dir" && { [ -x configure ] || ./autogen.sh; } \
      && ./configure && make -C src dfu-util) > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "building dfu-util from $tarball failed; the whole log is $log" >&2
    exit 1
fi
