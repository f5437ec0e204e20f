#!/bin/bash
# Builds the tests in build/ (as scripts/test does) and runs every test function of the
# real-mode tests with each older dfu-util release that tests/dfuutil builds, in place of the
# embedded one. scripts/test runs only the parts where the version matters (a whole upgrade,
# failed writes and reads, the readiness hints, velkora-flash's exit statuses); this runs the
# rest too (a device lost during a write, the station, stops): about half a minute per version
# on 2 cores.
#
#   tools/dfu-versions.sh [VERSION...]     default: every version the build made (0.9 0.10)
#   VERSIONS_BUILD_DIR=build               build directory (relative to the source tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${VERSIONS_BUILD_DIR:-build}
tests=(tst_realmode tst_flash tst_station tst_engine)

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target velkora_test_helpers "${tests[@]}"

versions=("$@")
if [ ${#versions[@]} -eq 0 ]; then
    for dir in "$build"/dfu-util-*/; do
        [ -x "$dir/src/dfu-util" ] && versions+=("$(basename "$dir" | sed 's/^dfu-util-//')")
    done
fi
if [ ${#versions[@]} -eq 0 ]; then
    echo "dfu-versions: no dfu-util release was built (see the configure message)" >&2
    exit 1
fi

export QT_QPA_PLATFORM=offscreen TMPDIR=$build/test-tmp
mkdir -p "$TMPDIR"
logs=$build/dfu-versions
mkdir -p "$logs"
status=0
for version in "${versions[@]}"; do
    # The tests of one version at once: they mostly wait for child processes.
    pids=()
    for test in "${tests[@]}"; do
        VELKORA_TEST_DFU_UTIL=$version "$build/tests/$test" > "$logs/$test-$version.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!tests[@]}"; do
        log=$logs/${tests[$i]}-$version.log
        if wait "${pids[$i]}"; then
            echo "dfu-util $version: ${tests[$i]} passed"
        else
            status=1
            echo "dfu-util $version: ${tests[$i]} FAILED, see $log"
            grep -a '^FAIL' "$log" || true
        fi
    done
done
exit $status
