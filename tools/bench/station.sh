#!/usr/bin/env bash
# Benchmark of velkora-flash --station against the emulated bootloader with realistic timing
# (an STM32F405's erase, programming and USB transfer times): the wall time from the station's
# start until the records of all units are on disk, for one unit and for four in parallel.
# The four should take at most 1.3 times as long as the one.
#
#   tools/bench/station.sh [BUILD_DIR [ROUNDS]]
#
# BUILD_DIR (default build/) needs velkora-flash and the emulator (a -DBUILD_TESTING=ON build);
# each figure is the median of ROUNDS runs (default 3).
set -euo pipefail
source "$(dirname "$0")/emulated.sh"
emulated_build station.sh "${1:-}"
rounds=${2:-3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run with N units of the product on the older firmware; prints the wall time in ms.
run_station() {
    local units=$1 dir=$scratch/run-$1-$2
    mkdir -p "$dir/tmp"
    export VELKORA_USBEMU_STATE=$dir/usbemu
    "$ctl" init 10000001 >/dev/null
    for i in $(seq 2 "$units"); do "$ctl" add "1000000$i" >/dev/null; done
    for i in $(seq 1 "$units"); do older_unit "$i"; done
    "$ctl" timing realistic
    local start end pid
    start=$(date +%s%N)
    LD_LIBRARY_PATH=$build/usbemu/lib TMPDIR=$dir/tmp "$flash" --station --station-name bench \
        --record "$dir/records.jsonl" >"$dir/out.txt" 2>&1 &
    pid=$!
    while [ "$(cat "$dir/records.jsonl" 2>/dev/null | wc -l)" -lt "$units" ]; do
        kill -0 "$pid" 2>/dev/null || { echo "station.sh: the station ended early" >&2; exit 1; }
        sleep 0.02
    done
    end=$(date +%s%N)
    kill -TERM "$pid"
    wait "$pid" || true
    if [ "$(grep -c '^PASS ' "$dir/out.txt")" -ne "$units" ]; then
        echo "station.sh: not every unit passed:" >&2
        cat "$dir/out.txt" >&2
        exit 1
    fi
    echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A figure
for units in 1 4; do
    times=()
    for round in $(seq 1 "$rounds"); do
        times+=("$(run_station "$units" "$round")")
    done
    figure[$units]=$(printf '%s\n' "${times[@]}" | median)
    echo "station.sh: $units unit(s): ${times[*]} ms, median ${figure[$units]} ms"
done
awk -v one="${figure[1]}" -v four="${figure[4]}" 'BEGIN {
    ratio = four / one
    printf "station.sh: one unit %.2f s, four in parallel %.2f s, ratio %.2f (at most 1.30)\n",
           one / 1000, four / 1000, ratio
    exit ratio <= 1.3 ? 0 : 1
}'
