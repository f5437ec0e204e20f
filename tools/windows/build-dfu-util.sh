#!/usr/bin/env bash
# Cross-builds libusb and dfu-util for 64-bit Windows from their release tarballs:
#   OUT/dfu-util.exe          libusb linked in: the program's embedded tool
#   OUT/dynamic/dfu-util.exe  loads libusb-1.0.dll: the tests put the emulated bootloader there
#   OUT/include/libusb.h      for that stand-in
#
#   build-dfu-util.sh LIBUSB_TARBALL DFU_UTIL_TARBALL OUT_DIR
set -euo pipefail
libusb_tar=$(realpath "$1"); dfu_tar=$(realpath "$2"); out=$(realpath -m "$3")
host=x86_64-w64-mingw32
export CC=$host-gcc-posix
work=$out/work
rm -rf "$work" && mkdir -p "$work" "$out/dynamic"
jobs=$(nproc)

tar xjf "$libusb_tar" -C "$work"
(cd "$work"/libusb-1.0.* && ./configure -q --host=$host --prefix="$work/libusb" \
    --enable-static --enable-shared --disable-examples-build --disable-tests-build \
    && make -s -j"$jobs" && make -s install) > "$work/libusb.log" 2>&1 \
    || { tail -30 "$work/libusb.log"; exit 1; }

# One dfu-util source tree, configured twice: static (-static picks libusb-1.0.a over the
# import library) and against the DLL.
build_dfu_util() {
    local dir=$1 ldflags=$2
    local CC=$3
    mkdir -p "$work/$dir"
    tar xzf "$dfu_tar" -C "$work/$dir" --strip-components=1
    (cd "$work/$dir" && CC=$CC PKG_CONFIG_LIBDIR="$work/libusb/lib/pkgconfig" ./configure -q --host=$host \
        LDFLAGS="$ldflags" && make -s -j"$jobs") > "$work/$dir.log" 2>&1 \
        || { tail -30 "$work/$dir.log"; exit 1; }
}
build_dfu_util static "-static -static-libgcc" $host-gcc-posix
# The win32-thread compiler, so that it loads no libwinpthread-1.dll beside libusb-1.0.dll.
build_dfu_util dynamic "-static-libgcc" $host-gcc-win32
cp "$work/static/src/dfu-util.exe" "$out/dfu-util.exe"
cp "$work/dynamic/src/dfu-util.exe" "$out/dynamic/dfu-util.exe"
$host-strip "$out/dfu-util.exe" "$out/dynamic/dfu-util.exe"
# libusb's header, for the tests' stand-in libusb-1.0.dll.
mkdir -p "$out/include"
cp "$work/libusb/include/libusb-1.0/libusb.h" "$out/include/"
rm -rf "$work"
