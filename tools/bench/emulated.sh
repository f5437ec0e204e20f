# Sourced by the benchmarks that run velkora-flash against the emulated bootloader.

# emulated_build NAME [BUILD_DIR]: sets repo, build, flash, ctl and images for the build
# (default build/, a -DBUILD_TESTING=ON one); exits with 2, naming the file, when one is missing.
emulated_build() {
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    build=$(cd "${2:-$repo/build}" && pwd)
    flash=$build/velkora-flash
    ctl=$build/usbemu/usbemu-ctl
    images=$build/simulator/images
    local f
    for f in "$flash" "$ctl" "$build/usbemu/lib/libusb-1.0.so.0" "$images/otp_132.bin"; do
        [ -e "$f" ] || { echo "$1: $f missing; build with -DBUILD_TESTING=ON" >&2; exit 2; }
    done
}

# older_unit N: emulated device N becomes a unit of the product (132) on the older firmware.
older_unit() {
    "$ctl" --device "$1" write-otp "$images/otp_132.bin"
    "$ctl" --device "$1" write-flash "$images/fw_older.bin"
}
