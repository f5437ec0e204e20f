#!/usr/bin/env bash
# Takes a picture of every outcome the window shows, from the running program (the end-to-end
# driver, offscreen at scale 1), into docs/screenshots/: each situation of the simulator
# (docs/simulator.md), each readiness case and the device faults of the emulated bootloader
# (docs/usb-emulator.md), and the stops. docs/screenshots.md tells what each picture shows.
# Run from anywhere after a build with tests:
#   tools/screenshots/make_screenshots.sh [build-dir]
# Pictures of situations no longer listed here are removed. Takes about two minutes.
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
command -v pngquant > /dev/null \
    || { echo "pngquant is missing: run scripts/test, which installs it" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pictures=$work/pictures
mkdir -p "$pictures"
# Offscreen at 96 dpi the window has its size at scale 1 (665x517). The run's log file, which a
# failure's status line names, goes to a directory of its own.
export QT_QPA_PLATFORM=offscreen QT_FONT_DPI=96 VELKORA_APPDRIVER_STEP_MS=60000
export TMPDIR=$work XDG_DATA_HOME=$work/share

# One run of the program through the driver: NAME ARGS SCRIPT [VARIABLE=VALUE...]. In the
# script, grab=PICTURE takes docs/screenshots/PICTURE.png (grablog=PICTURE the log window's). A picture not taken is reported with
# the step the run waited for in vain, and fails the whole command at the end.
drive() {
    local name=$1 args=$2 script=$3
    shift 3
    local steps
    # shellcheck disable=SC2001 # each name also gets its extension
    steps=$(sed "s|\(grab\(log\)\?\)=\([^;]*\)|\1=$pictures/\3.png|g" <<< "$script")
    # Each run has a machine lock of its own, as the runs go side by side, unless it names one.
    env VELKORA_TEST_MACHINE_LOCK="velkora-screenshots-$$-$name" "$@" \
        VELKORA_APPDRIVER_ARGS="$args" VELKORA_APPDRIVER_SCRIPT="$steps;close" \
        "$driver" > "$work/$name.transcript" 2> "$work/$name.log" || true
    local picture
    while read -r picture; do
        if [ ! -s "$pictures/$picture.png" ]; then
            echo "$name: no picture $picture ($(grep -m1 -e ' timeout ' -e ' unknown-step ' \
                "$work/$name.transcript" || echo 'the run ended early'))" | tee -a "$work/failed" >&2
        fi
    done < <(grep -o 'grab\(log\)\?=[^;]*' <<< "$script" | cut -d= -f2)
}

# A run in simulator mode: the prepared configuration NAME, then the script.
simulated() {
    local config=$1 script=$2
    local state
    state=$(mktemp -d "$work/sim-$config.XXXX")
    VELKORA_SIM_STATE=$state "$sim" setup_prepared_config "$config" > /dev/null
    drive "${state##*/}" -s "$script" VELKORA_SIM_STATE="$state"
}

# A run in real mode against the emulated bootloader: a product-132 device with the older
# firmware, changed by the usbemu-ctl commands that follow the script (one argument each).
emulated() {
    local name=$1 script=$2
    shift 2
    local state=$work/emu-$name
    "$ctl" --state "$state" init 3276375E3231
    "$ctl" --state "$state" leave-time 1000
    "$ctl" --state "$state" write-otp "$build/simulator/images/otp_132.bin"
    "$ctl" --state "$state" write-flash "$build/simulator/images/fw_older.bin"
    local command
    for command in "$@"; do
        # shellcheck disable=SC2086
        "$ctl" --state "$state" $command > /dev/null
    done
    drive "emu-$name" "" "$script" LD_LIBRARY_PATH="$build/usbemu/lib" VELKORA_USBEMU_STATE="$state"
}

writing="format=Upgrading firmware;wait=1500"
done_format="format=Done. Disconnect USB cable."

# The two that wait for the program's own time limits (30 s each) run beside the others.
simulated hang "status=Waiting for the device tool;grab=sim-hang-waiting;status=The device does not answer;grab=sim-hang" &
emulated not_back "enabled;click;format=Restarting the device;grab=emu-not_back-restarting;format=The device did not come back;grab=emu-not_back" \
    "leave-time -1" &

# Simulator: the whole upgrade, and every prepared configuration.
simulated upgradable "enabled;grab=sim-upgradable-offered;click;$writing;grab=sim-upgradable-writing;format=Restarting the device;grab=sim-upgradable-restarting;format=Uploading & verifying;grab=sim-upgradable-verifying;$done_format;grab=sim-upgradable-done;run=$sim setup_prepared_config no_device;status=Ready for the next device;grab=sim-upgradable-unplugged"
simulated no_device "status=No device found yet;wait=1000;grab=sim-no_device"
simulated blank_otp "status=Contact support;grab=sim-blank_otp"
simulated blank_device "status=Contact support;grab=sim-blank_device"
simulated other_product "status=This tool upgrades;grab=sim-other_product;run=$sim setup_prepared_config no_device;status=Ready for the next device;grab=sim-other_product-unplugged"
simulated otp_byte_35 "status=This tool upgrades;grab=sim-otp_byte_35"
simulated unlisted_product "status=Contact support;grab=sim-unlisted_product"
simulated current_firmware "$done_format;grab=sim-current_firmware"
simulated current_revision_corrupt "format=FW differs;grab=sim-current_revision_corrupt;click;$writing;grab=sim-current_revision_corrupt-rewriting;$done_format;grab=sim-current_revision_corrupt-done"
simulated foreign_firmware "enabled;grab=sim-foreign_firmware"
simulated erased_flash "enabled;grab=sim-erased_flash"
simulated otp_read_fails "status=its identity could not be read;grab=sim-otp_read_fails"
simulated write_fails "enabled;click;format=Write failed;grab=sim-write_fails;showlog;grablog=sim-write_fails-log"
simulated leave_reports_error "enabled;click;$writing;$done_format;grab=sim-leave_reports_error"
simulated two_devices "status=2 devices are connected;grab=sim-two_devices"
simulated eight_lines "status=devices are connected;grab=sim-eight_lines"
simulated hang_version "status=The device tool does not answer;grab=sim-hang_version"

# Stops: Q before the click; Escape, a failing write and closing the window while writing.
simulated upgradable "enabled;key=q;status=Stopped;grab=sim-upgradable-stopped"
simulated upgradable "enabled;click;$writing;key=escape;status=Stopping once;grab=sim-upgradable-stopping;format=Written, not checked;grab=sim-upgradable-stopped-written"
simulated write_fails "enabled;click;format=Upgrading firmware;wait=500;key=escape;format=Write failed;status=The program is stopped;grab=sim-write_fails-stopped"
simulated upgradable "enabled;click;$writing;close;format=Finishing the write, then closing;grab=sim-upgradable-closing"

# The emulated bootloader: one ready device, then each reason why none is usable.
emulated ready "enabled;grab=emu-ready"
emulated no_device "status=No device found yet;wait=1000;grab=emu-no_device" detach
emulated access_denied "status=you may not open it;grab=emu-access_denied" "access deny"
emulated busy "status=Another program is using;grab=emu-busy" "access busy"
emulated several_devices "status=2 devices are connected;grab=emu-several_devices" "add 336032683536"
# Device faults: it drops off the bus during the write; the read-back after the write fails.
emulated vanishes_during_write "enabled;click;format=Write failed;grab=emu-vanishes_during_write" \
    "fault flash-write vanish 40"
emulated read_back_fails "enabled;click;format=Check failed;grab=emu-read_back_fails" \
    "fault flash-read error 20"
# A window beside a station: velkora-flash holds the machine lock (a build with tests lets both
# name a lock of their own).
lock=velkora-screenshots-$$
station_state=$(mktemp -d "$work/sim-station.XXXX")
VELKORA_SIM_STATE=$station_state "$sim" setup_prepared_config no_device > /dev/null
VELKORA_SIM_STATE=$station_state VELKORA_TEST_MACHINE_LOCK=$lock "$build/velkora-flash" --station -s \
    --record "$work/records.jsonl" > /dev/null 2>&1 &
station=$!
sleep 2
state=$(mktemp -d "$work/sim-beside.XXXX")
VELKORA_SIM_STATE=$state "$sim" setup_prepared_config upgradable > /dev/null
drive beside_station -s "status=serves devices on this machine;grab=sim-beside_station" \
    VELKORA_SIM_STATE="$state" VELKORA_TEST_MACHINE_LOCK=$lock
kill "$station"
wait

if [ -s "$work/failed" ]; then
    echo "some pictures are missing; docs/screenshots/ is left as it was" >&2
    exit 1
fi
# Palette PNGs: a third of the size, and the text stays sharp.
for picture in "$pictures"/*.png; do
    pngquant --force --strip --speed 1 --quality 80-100 --output "$picture.small" "$picture" \
        && mv "$picture.small" "$picture"
done
mkdir -p "$out"
find "$out" -maxdepth 1 -name '*.png' -delete
cp "$pictures"/*.png "$out"/
ls -1 "$out"
# The table tells what each picture shows: a picture it does not name is new to it.
for picture in "$out"/*.png; do
    grep -q "(screenshots/${picture##*/})" "$repo/docs/screenshots.md" \
        || echo "docs/screenshots.md does not show ${picture##*/} yet" >&2
done
