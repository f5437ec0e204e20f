#!/usr/bin/env bash
# What the set-up installs for each command, and where the build finds the sources it needs
# when ../shared lacks them, without touching the network: stand-ins answer for dpkg-query and
# apt-get, and the places searched are temporary directories.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "PASS   $1"; else echo "FAIL!  $1"; failures=$((failures + 1)); fi
}

# A bare machine: nothing installed; apt-get records what it is asked for.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"
printf '#!/bin/sh\necho "$@" >> "%s/apt.log"\n' "$tmp" > "$tmp/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
chmod +x "$tmp/bin/"*
asked() { # asked LIST: what install_missing_packages asks apt-get to install
    rm -f "$tmp/apt.log"
    (PATH=$tmp/bin:$PATH; source "$repo/scripts/setup.sh"; set +u
     eval "install_missing_packages \"\${${1}[@]}\"") > /dev/null
    grep '^install ' "$tmp/apt.log"
}
asks_for() { asked "$1" | tr ' ' '\n' | grep -qx "$2"; }
for p in wine mingw-w64 nsis chromium postgresql; do
    check "scripts/run asks for no $p" eval "! asks_for run_packages $p"
    check "scripts/test asks for $p" asks_for test_packages "$p"
done
for p in cmake qtbase5-dev dfu-util libpq-dev; do
    check "scripts/run asks for $p" asks_for run_packages "$p"
done

# Where a source tarball is found: ../shared first, then the cache; nothing else offline.
find_source() { VELKORA_SHARED=$tmp/shared VELKORA_CACHE_DIR=$tmp/cache \
    "$repo/tools/sources/source-tarball.sh" "$@" 2> "$tmp/why"; }
mkdir -p "$tmp/shared/dfu-util" "$tmp/cache/sources"
touch "$tmp/shared/dfu-util/dfu-util-0.10.tar.gz" "$tmp/cache/sources/dfu-util-0.9.tar.xz"
check "a copy in ../shared is taken" \
    test "$(find_source --offline dfu-util-0.10)" = "$(realpath "$tmp/shared/dfu-util/dfu-util-0.10.tar.gz")"
check "a cached copy is taken, compressed as it came" \
    test "$(find_source --offline dfu-util-0.9)" = "$tmp/cache/sources/dfu-util-0.9.tar.xz"
status=0; find_source --offline dfu-util-0.11 > /dev/null || status=$?
check "no copy offline: status 77" test $status -eq 77
check "no copy offline: says where it looked" grep -q "$tmp/cache/sources" "$tmp/why"
rm "$tmp/shared/dfu-util/dfu-util-0.10.tar.gz"
status=0; find_source dfu-util-0.10 > /dev/null || status=$?
check "0.10 is in no Debian release: status 77 without asking apt" test $status -eq 77
status=0; find_source no-such-piece > /dev/null || status=$?
check "an unknown piece: status 2" test $status -eq 2

# The MinGW Qt: the ready copy in ../shared, else the cache entry of this Qt and this recipe.
find_qt() { VELKORA_SHARED=$tmp/shared VELKORA_CACHE_DIR=$tmp/cache \
    "$repo/tools/windows/mingw-qt.sh" 2> /dev/null; }
key=5.15.8-$(sha256sum "$repo/tools/windows/build-qt-mingw.sh" | cut -c1-16)
mkdir -p "$tmp/cache/qt5-mingw/$key" "$tmp/shared/windows"
touch "$tmp/cache/qt5-mingw/$key/qt5-mingw-static.tar.xz"
check "the cached Qt of this recipe is taken" \
    test "$(find_qt)" = "$tmp/cache/qt5-mingw/$key/qt5-mingw-static.tar.xz"
touch "$tmp/shared/windows/qt5-mingw-static.tar.xz"
check "the ready copy in ../shared wins" \
    test "$(find_qt)" = "$(realpath "$tmp/shared/windows/qt5-mingw-static.tar.xz")"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
