#!/usr/bin/env bash
# Benchmark of the shared record database: four velkora-flash stations at once, each with four
# units of the emulated bootloader (realistic timing), send their records to one PostgreSQL
# database of the script's own (Debian's server, on a Unix socket in a temporary directory).
# Each round plugs every unit in again. Shows that every record is stored exactly once, and the
# time from a unit's end (its record's end time) to its row in the database (the row's
# received time): median and maximum.
#
#   tools/bench/recorddb.sh [BUILD_DIR [ROUNDS]]
#
# BUILD_DIR (default build/) needs velkora-flash and the emulator (a -DBUILD_TESTING=ON build);
# ROUNDS (default 3) plug-ins of each unit.
set -euo pipefail
source "$(dirname "$0")/emulated.sh"
emulated_build recorddb.sh "${1:-}"
rounds=${2:-3}
stations=4
units=4
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/postgres" ] || bin=$(pg_config --bindir)
[ -x "$bin/postgres" ] || { echo "recorddb.sh: install Debian's postgresql" >&2; exit 2; }

scratch=$(mktemp -d /tmp/velkora-bench-XXXXXX)
# The server's directory of its own, which nobody may enter when the server runs as nobody.
pg=$(mktemp -d /tmp/velkora-bench-pg-XXXXXX)
server=
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$server" ]; then kill -INT "$server" 2>/dev/null || true; wait "$server" || true; fi
    rm -rf "$scratch" "$pg"
}
trap cleanup EXIT

# The server refuses to run as root: then it runs as nobody.
as_server=(setpriv --pdeathsig INT)
if [ "$(id -u)" -eq 0 ]; then
    as_server+=(--reuid=nobody --regid=nogroup --clear-groups)
    chown nobody:nogroup "$pg"
fi
"${as_server[@]}" -- "$bin/initdb" -D "$pg/data" -U bench -A trust -E UTF8 --locale=C \
    --no-sync --no-instructions >"$scratch/initdb.log" 2>&1 \
    || { cat "$scratch/initdb.log" >&2; exit 1; }
"${as_server[@]}" -- "$bin/postgres" -D "$pg/data" -k "$pg" -c listen_addresses= \
    >"$scratch/server.log" 2>&1 &
server=$!
for _ in $(seq 1 200); do
    "$bin/pg_isready" -q -h "$pg" -U bench -d postgres && break
    sleep 0.05
done
psql() { "$bin/psql" -X -q -A -t -h "$pg" -U bench "$@"; }
psql -d postgres -c "CREATE DATABASE velkora"
url="postgresql:///velkora?host=$pg&user=bench"

# Station s with its units, each on the older firmware.
start_station() {
    local s=$1 dir=$scratch/station-$1
    mkdir -p "$dir/tmp" "$dir/run"
    chmod 0700 "$dir/run"
    export VELKORA_USBEMU_STATE=$dir/usbemu
    "$ctl" init "2000${s}001" >/dev/null
    for i in $(seq 2 "$units"); do "$ctl" add "2000${s}00$i" >/dev/null; done
    for i in $(seq 1 "$units"); do older_unit "$i"; done
    "$ctl" timing realistic
    LD_LIBRARY_PATH=$build/usbemu/lib TMPDIR=$dir/tmp XDG_RUNTIME_DIR=$dir/run PGTZ=UTC \
        "$flash" --station --station-name "bench-$s" --record "$dir/records.jsonl" \
        --record-db "$url" >"$dir/out.txt" 2>"$dir/err.txt" &
    pids+=($!)
}
records_of() { cat "$scratch/station-$1/records.jsonl" 2>/dev/null | wc -l; }
# Waits until every station has n records on disk.
wait_records() {
    local n=$1 s
    for s in $(seq 1 "$stations"); do
        while [ "$(records_of "$s")" -lt "$n" ]; do
            kill -0 "${pids[$((s - 1))]}" 2>/dev/null \
                || { echo "recorddb.sh: station $s ended early" >&2; exit 1; }
            sleep 0.05
        done
    done
}

began=$(date +%s%N)
for s in $(seq 1 "$stations"); do start_station "$s"; done
for round in $(seq 1 "$rounds"); do
    wait_records $((round * units))
    [ "$round" -eq "$rounds" ] && break
    for s in $(seq 1 "$stations"); do
        export VELKORA_USBEMU_STATE=$scratch/station-$s/usbemu
        for i in $(seq 1 "$units"); do
            "$ctl" --device "$i" detach
            "$ctl" --device "$i" attach
        done
    done
done
total=$((stations * units * rounds))
for _ in $(seq 1 600); do
    [ "$(psql -d velkora -c 'SELECT count(*) FROM velkora.units')" -ge "$total" ] && break
    sleep 0.1
done
ended=$(date +%s%N)
for pid in "${pids[@]}"; do kill -TERM "$pid"; done
for pid in "${pids[@]}"; do wait "$pid" || echo "recorddb.sh: a station ended with $?" >&2; done
pids=()

cat "$scratch"/station-*/records.jsonl | grep -o '"record_id":"[^"]*"' | cut -d'"' -f4 | sort \
    >"$scratch/file-ids.txt"
psql -d velkora -c 'SELECT record_id FROM velkora.units ORDER BY 1' | sort >"$scratch/db-ids.txt"
in_files=$(wc -l <"$scratch/file-ids.txt")
distinct=$(sort -u "$scratch/file-ids.txt" | wc -l)
rows=$(wc -l <"$scratch/db-ids.txt")
passed=$(cat "$scratch"/station-*/out.txt | grep -c '^PASS ' || true)
echo "recorddb.sh: $stations stations x $units units x $rounds rounds = $total units," \
    "$passed passed, in $(((ended - began) / 1000000)) ms"
echo "recorddb.sh: records in the files $in_files ($distinct distinct), rows in the database $rows"
status=0
if ! cmp -s "$scratch/file-ids.txt" "$scratch/db-ids.txt" || [ "$in_files" -ne "$total" ]; then
    echo "recorddb.sh: the database does not hold every record exactly once" >&2
    diff "$scratch/file-ids.txt" "$scratch/db-ids.txt" | head >&2 || true
    status=1
fi
psql -d velkora -F ' ' -c "
    SELECT 'end to row: median ' || round(percentile_cont(0.5) WITHIN GROUP (ORDER BY d)) || ' ms, 90th '
        || round(percentile_cont(0.9) WITHIN GROUP (ORDER BY d)) || ' ms, max ' || round(max(d))
        || ' ms, min ' || round(min(d)) || ' ms over ' || count(*) || ' rows'
    FROM (SELECT 1000 * extract(epoch FROM received - end_time)::float8 AS d
          FROM velkora.units) AS latency" | sed 's/^/recorddb.sh: /'
if grep -h ' away: ' "$scratch"/station-*/err.txt; then status=1; fi
exit "$status"
