#!/bin/bash
# Builds the tests in build/ (as scripts/test does) and runs the soak tests there: the stress
# test for its full minute, which scripts/test shortens to 10 s.
#
#   tools/stress.sh [ctest arguments...]
#   VELKORA_STRESS_SECONDS=60        duration of tst_stress (default 60)
#   VELKORA_STRESS_SEED=N            repeats a run (each run prints its seed)
#   STRESS_BUILD_DIR=build           build directory (relative to the source tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${STRESS_BUILD_DIR:-build}

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target velkora_test_helpers tst_stress

export VELKORA_STRESS_SECONDS=${VELKORA_STRESS_SECONDS:-60}

cd "$build"
status=0
ctest --output-on-failure --timeout 900 --label-regex soak "$@" || status=$?
# The stress test's counts (device changes, identifications, writes), from ctest's log.
grep -h 'stress:' Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^QINFO *: *[^ ]* //' || true
exit $status
