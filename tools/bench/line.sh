#!/usr/bin/env bash
# Line benchmark of velkora-flash --station against the emulated bootloader with realistic
# timing (see station.sh): eight units go through four slots, as on a production line. An
# operator plugs a unit into each slot at a random moment, takes it out a few seconds after its
# record is on disk and plugs in the next one a few seconds later. Every record is checked (one
# per unit, all PASS, every serial number once), and the units per hour are printed beside the
# limit the slots allow: slots / the time one unit takes, measured first with a single unit
# from its plug-in until its record is on disk.
#
#   tools/bench/line.sh [BUILD_DIR [SEED]]     LINE_SLOTS=8: another number of slots
#
# BUILD_DIR (default build/) needs velkora-flash and the emulator (a -DBUILD_TESTING=ON build);
# SEED (default 1) fixes the operator's random moments. It takes about a minute.
set -euo pipefail
source "$(dirname "$0")/emulated.sh"
emulated_build line.sh "${1:-}"
seed=${2:-1}
slots=${LINE_SLOTS:-4}
per_slot=2
scratch=$(mktemp -d)
station_pid=
keepers=()
cleanup() {
    [ -z "$station_pid" ] || kill -TERM "$station_pid" 2>/dev/null || true
    for pid in "${keepers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Sleeps a random time between MIN and MAX milliseconds.
pause() { local ms=$((RANDOM % ($2 - $1 + 1) + $1)); sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"; }

# A fresh emulator with SLOTS devices at ports 1-2.1 ... all unplugged, at realistic timing,
# with device nodes that come and go with them for the station's watch of the bus
# (LINE_BUS=polled: none, the station polls alone).
setup_devices() {
    export VELKORA_USBEMU_STATE=$1/usbemu
    "$ctl" init >/dev/null
    for _ in $(seq 2 "$2"); do "$ctl" add >/dev/null; done
    "$ctl" timing realistic
    for slot in $(seq 1 "$2"); do "$ctl" --device "$slot" detach; done
    export VELKORA_TEST_USB_BUS=$1/bus
    if [ "${LINE_BUS:-watched}" = watched ]; then
        mkdir -p "$1/bus"
        "$ctl" bus-nodes "$1/bus" &
        keepers+=($!)
    fi
}

# Puts a new unit (product 132, older firmware) with this serial number into the slot, unplugged.
new_unit() {
    "$ctl" --device "$1" serial "$2"
    # The whole flash: the last unit's firmware must not show behind the image.
    "$ctl" --device "$1" erase-flash
    older_unit "$1"
}

# Starts the station on the directory's record file and waits until it serves.
start_station() {
    LD_LIBRARY_PATH=$build/usbemu/lib TMPDIR=$1/tmp XDG_RUNTIME_DIR=$1 "$flash" --station \
        --station-name line --slots "$slots" --record "$1/records.jsonl" >"$1/out.txt" 2>&1 &
    station_pid=$!
    until grep -q '^station line: serving' "$1/out.txt" 2>/dev/null; do
        kill -0 "$station_pid" 2>/dev/null || { echo "line.sh: the station did not start" >&2; exit 1; }
        sleep 0.02
    done
}

stop_station() {
    kill -TERM "$station_pid"
    local status=0
    wait "$station_pid" || status=$?
    station_pid=
    [ "$status" -eq 0 ] || { echo "line.sh: the station ended with $status" >&2; exit 1; }
}

# How many records name the serial number.
recorded() {
    [ -e "$1/records.jsonl" ] || { echo 0; return; }
    grep -c "\"serial\":\"$2\"" "$1/records.jsonl" || true
}

# Waits until the unit's record is on disk.
await_record() {
    until [ "$(recorded "$1" "$2")" -ge 1 ]; do
        kill -0 "$station_pid" 2>/dev/null || { echo "line.sh: the station ended early" >&2; exit 1; }
        sleep 0.02
    done
}

# One slot's operator: plugs in its units one after the other at random moments.
operate_slot() {
    local dir=$1 slot=$2 unit serial
    RANDOM=$((seed * 100 + slot))
    pause 0 5000
    for unit in $(seq 1 "$per_slot"); do
        serial=$(printf 'LINE%02d%06d' "$slot" "$unit")
        new_unit "$slot" "$serial"
        "$ctl" --device "$slot" attach
        await_record "$dir" "$serial"
        # The operator sees the result, takes the unit out, and picks up the next one.
        pause 1000 4000
        "$ctl" --device "$slot" detach
        [ "$unit" -eq "$per_slot" ] || pause 1000 3000
    done
}

# One unit alone: from its plug-in until its record is on disk, in ms.
single=$scratch/single
mkdir -p "$single/tmp"
setup_devices "$single" 1
new_unit 1 LINE00000001
start_station "$single"
plugged=$(now_ms)
"$ctl" --device 1 attach
await_record "$single" LINE00000001
one_ms=$(($(now_ms) - plugged))
stop_station
grep -q '"result":"PASS"' "$single/records.jsonl" || { echo "line.sh: the single unit failed" >&2; cat "$single/out.txt" >&2; exit 1; }

# The line: every slot's operator at once.
line=$scratch/line
mkdir -p "$line/tmp"
setup_devices "$line" "$slots"
start_station "$line"
started=$(now_ms)
operators=()
for slot in $(seq 1 "$slots"); do
    operate_slot "$line" "$slot" &
    operators+=($!)
done
for pid in "${operators[@]}"; do wait "$pid"; done
line_ms=$(($(now_ms) - started))
stop_station

# Every record: one per unit, all PASS, every serial number once.
units=$((slots * per_slot))
records=$(wc -l <"$line/records.jsonl")
passes=$(grep '"outcome":"done"' "$line/records.jsonl" | grep -c '"result":"PASS"' || true)
problems=()
[ "$records" -eq "$units" ] || problems+=("$records records for $units units")
[ "$passes" -eq "$units" ] || problems+=("$passes of $units records PASS and done")
for slot in $(seq 1 "$slots"); do
    for unit in $(seq 1 "$per_slot"); do
        serial=$(printf 'LINE%02d%06d' "$slot" "$unit")
        count=$(recorded "$line" "$serial")
        [ "$count" -eq 1 ] || problems+=("serial $serial recorded $count times")
    done
done
if [ "${#problems[@]}" -gt 0 ]; then
    printf 'line.sh: %s\n' "${problems[@]}" >&2
    cat "$line/out.txt" >&2
    exit 1
fi

awk -v one="$one_ms" -v line="$line_ms" -v units="$units" -v slots="$slots" 'BEGIN {
    measured = units * 3600000 / line
    limit = slots * 3600000 / one
    printf "line.sh: one unit alone %.1f s, so %d slots allow at most %.0f units/h\n",
           one / 1000, slots, limit
    printf "line.sh: %d units through %d slots in %.1f s with the operator'"'"'s pauses: %.0f units/h (%.0f%% of the limit); all %d records PASS, every serial once\n",
           units, slots, line / 1000, measured, 100 * measured / limit, units
}'
# How long each unit took in the line, beside the single unit: the slots' cost of sharing the
# machine, apart from the operator's pauses.
grep -o '"duration_s":[0-9.]*' "$line/records.jsonl" | cut -d: -f2 | sort -n | awk '
    { v[NR] = $1 }
    END { printf "line.sh: in the line each unit took %.1f to %.1f s (median %.1f s)\n",
                 v[1], v[NR], v[int((NR + 1) / 2)] }'
