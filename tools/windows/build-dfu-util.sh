#!/usr/bin/env bash
# Cross-builds libusb and dfu-util for 64-bit Windows from their release tarballs:
#   OUT/dfu-util.exe          libusb linked in: the program's embedded tool
#   OUT/dynamic/dfu-util.exe  loads libusb-1.0.dll: the tests put the emulated bootloader there
#   OUT/include/libusb.h      for that stand-in
#
#   build-dfu-util.sh LIBUSB_TARBALL DFU_UTIL_TARBALL OUT_DIR
#
# Built for time on a small machine: libusb only as a static library (the DLL's import library
# comes from libusb's own export list, as the tests bring their own DLL), and dfu-util
# configured and compiled once, then linked twice.
set -euo pipefail
libusb_tar=$(realpath "$1"); dfu_tar=$(realpath "$2"); out=$(realpath -m "$3")
host=x86_64-w64-mingw32
export CC=$host-gcc-posix
work=$out/work
rm -rf "$work" && mkdir -p "$work" "$out/dynamic" "$work/dfu-util"
jobs=$(nproc)

# dfu-util's sources unpack while libusb configures.
tar xf "$dfu_tar" -C "$work/dfu-util" --strip-components=1 &
unpacking=$!
tar xf "$libusb_tar" -C "$work"
(cd "$work"/libusb-1.0.* && ./configure -q --host=$host --prefix="$work/libusb" \
    --enable-static --disable-shared \
    --disable-examples-build --disable-tests-build \
    && make -s -j"$jobs" -C libusb && make -s -C libusb install \
    && make -s install-pkgconfigDATA) > "$work/libusb.log" 2>&1 \
    || { tail -30 "$work/libusb.log"; exit 1; }
mkdir -p "$work/import"
grep -v @ "$work"/libusb-1.0.*/libusb/libusb-1.0.def > "$work/import/libusb-1.0.def"
$host-dlltool -d "$work/import/libusb-1.0.def" -D libusb-1.0.dll \
    -l "$work/import/libusb-1.0.a"
wait $unpacking

# Its version resource and manifest, linked into both.
resources=$work/dfu-util-resources.o
here=$(dirname "$(realpath "$0")")
$host-windres -I"$here" "$here/dfu-util.rc" -O coff -o "$resources"

# Only dfu-util.exe of the three programs, linked twice with -static (the runtime and the
# thread library inside, so that nothing but libusb is loaded beside it): with libusb-1.0.a for
# the embedded tool, then with the import library, named alike and found first.
link() {
    rm -f src/dfu-util.exe
    make -s -C src dfu-util.exe "$@"
}
(cd "$work/dfu-util" \
    && PKG_CONFIG_LIBDIR="$work/libusb/lib/pkgconfig" ./configure -q --host=$host \
        --disable-dependency-tracking \
    && link -j"$jobs" LDFLAGS="-static -static-libgcc $resources" \
    && cp src/dfu-util.exe "$out/dfu-util.exe" \
    && link LDFLAGS="-static -static-libgcc $resources -L$work/import" \
    && cp src/dfu-util.exe "$out/dynamic/dfu-util.exe") > "$work/dfu-util.log" 2>&1 \
    || { tail -30 "$work/dfu-util.log"; exit 1; }
$host-strip "$out/dfu-util.exe" "$out/dynamic/dfu-util.exe"
# libusb's header, for the tests' stand-in libusb-1.0.dll.
mkdir -p "$out/include"
cp "$work/libusb/include/libusb-1.0/libusb.h" "$out/include/"
rm -rf "$work"
