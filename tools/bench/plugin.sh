#!/usr/bin/env bash
# How soon velkora-flash --station meets a unit, against the emulated bootloader with realistic
# timing: from the plug-in to the first dfu-util run, and from the unit's return after its
# restart to the listing that finds it, with the USB bus watched (the emulator keeps device
# nodes in a test directory, as /dev/bus/usb has them) and with polling alone. Also the whole
# unit, plug-in to record, beside what the device itself takes (the unit less those two waits):
# the share of the device's limit that one slot reaches.
#
#   tools/bench/plugin.sh [BUILD_DIR [ROUNDS]]
#
# BUILD_DIR (default build/) is a -DBUILD_TESTING=ON build; ROUNDS (default 5) units per mode.
# About 10 s per unit.
set -euo pipefail
source "$(dirname "$0")/emulated.sh"
emulated_build plugin.sh "${1:-}"
rounds=${2:-5}
scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# one_unit DIR MODE SERIAL: prints "plug-to-call restart-noticed whole" in ms.
one_unit() {
    local dir=$1 mode=$2 serial=$3
    mkdir -p "$dir/tmp"
    export VELKORA_USBEMU_STATE=$dir/usbemu VELKORA_USBEMU_TRACE=$dir/trace
    "$ctl" init "$serial" >/dev/null
    "$ctl" timing realistic
    older_unit 1
    "$ctl" detach
    local bus=$dir/no-bus
    if [ "$mode" = watched ]; then
        bus=$dir/bus
        mkdir -p "$bus"
        "$ctl" bus-nodes "$bus" &
        pids+=($!)
    fi
    VELKORA_TEST_USB_BUS=$bus LD_LIBRARY_PATH=$build/usbemu/lib TMPDIR=$dir/tmp XDG_RUNTIME_DIR=$dir \
        VELKORA_TEST_MACHINE_LOCK=bench-$$-$mode "$flash" --station --station-name bench \
        --record "$dir/records.jsonl" >"$dir/out.txt" 2>&1 &
    local station=$!
    pids+=($station)
    until grep -q '^station bench: serving' "$dir/out.txt" 2>/dev/null; do sleep 0.02; done
    sleep 0.5
    : >"$dir/trace"
    # The plug-in's moment is taken before the emulator's own command: an upper bound.
    local plugged
    plugged=$(now_ms)
    "$ctl" attach
    until grep -qs '"result":"PASS"' "$dir/records.jsonl"; do sleep 0.01; done
    local whole=$(($(now_ms) - plugged))
    kill -TERM "$station"
    wait "$station" || true
    [ "$mode" = watched ] && kill -TERM "${pids[-2]}" 2>/dev/null
    awk -v plugged="$plugged" -v whole="$whole" '
        !first && $2 == "device" { first = $1 }
        /drops off the bus for/ { back = $1 + $(NF - 1); noticed = 0 }
        back && !noticed && $1 >= back && /device list: 1 device/ { noticed = $1 - back }
        END { printf "%d %d %d\n", first - plugged, noticed, whole }' "$dir/trace"
}

for mode in polled watched; do
    : >"$scratch/$mode.txt"
    for round in $(seq 1 "$rounds"); do
        one_unit "$scratch/$mode-$round" "$mode" "$(printf 'BENCH%07d' "$round")" >>"$scratch/$mode.txt"
    done
    sort -n -k1 "$scratch/$mode.txt" | awk -v mode="$mode" '
        { plug[NR] = $1; back[NR] = $2; whole[NR] = $3; own[NR] = $3 - $1 - $2 }
        function median(a, n,   i, j, t, b) { for (i = 1; i <= n; i++) b[i] = a[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
            return b[int((n + 1) / 2)] }
        END { p = median(plug, NR); r = median(back, NR); w = median(whole, NR); o = median(own, NR)
              printf "plugin.sh: %s: plug-in to first dfu-util run %d ms (%d to %d), restart to found again %d ms, unit %.2f s, device alone %.2f s: %.1f%% of the device limit\n",
                     mode, p, plug[1], plug[NR], r, w / 1000, o / 1000, 100 * o / w }'
done
