#!/usr/bin/env bash
# Takes a picture of each state the window shows, from the running program (the end-to-end
# driver, offscreen), into docs/screenshots/. Run from anywhere after a build with tests:
#   tools/screenshots/make_screenshots.sh [build-dir]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
out=$repo/docs/screenshots
driver=$build/appdriver/velkora-appdriver
sim=$build/simulator/dfu-util_simulator.sh
ctl=$build/usbemu/usbemu-ctl
for f in "$driver" "$sim" "$ctl"; do
    [ -x "$f" ] || { echo "missing $f: build with -DBUILD_TESTING=ON first" >&2; exit 1; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen VELKORA_APPDRIVER_STEP_MS=60000

# One run of the program in simulator mode: configuration, then the driver's steps.
simulated() {
    local config=$1 script=$2
    local state=$work/sim-$config
    rm -rf "$state"
    VELKORA_SIM_STATE=$state "$sim" setup_prepared_config "$config" > /dev/null
    VELKORA_SIM_STATE=$state TMPDIR=$work VELKORA_APPDRIVER_ARGS=-s \
        VELKORA_APPDRIVER_SCRIPT="$script;close" "$driver" > /dev/null 2>&1
}

# One run in real mode against the emulated bootloader, prepared by the usbemu-ctl commands.
emulated() {
    local name=$1 script=$2
    shift 2
    local state=$work/emu-$name
    "$ctl" --state "$state" init 3276375E3231
    "$ctl" --state "$state" write-otp "$build/simulator/images/otp_132.bin"
    "$ctl" --state "$state" write-flash "$build/simulator/images/fw_older.bin"
    local command
    for command in "$@"; do
        # shellcheck disable=SC2086
        "$ctl" --state "$state" $command
    done
    LD_LIBRARY_PATH=$build/usbemu/lib VELKORA_USBEMU_STATE=$state TMPDIR=$work \
        VELKORA_APPDRIVER_SCRIPT="$script;close" "$driver" > /dev/null 2>&1
}

simulated no_device "status=The USB cable;grab=$out/no-device.png"
simulated upgradable "enabled;grab=$out/offered.png;click;format=Upgrading firmware;wait=1500;grab=$out/writing.png;format=Restarting the device;grab=$out/restarting.png;format=Done. Disconnect USB cable.;grab=$out/done.png"
simulated current_revision_corrupt "format=FW differs;grab=$out/differs.png"
simulated two_devices "status=2 devices are connected;grab=$out/hint-several-devices.png"
emulated access "status=you may not open it;grab=$out/hint-access.png" "access deny"
emulated busy "status=Another program is using;grab=$out/hint-busy.png" "access busy"
ls -1 "$out"
