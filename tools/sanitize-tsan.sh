#!/bin/bash
# Builds the tests that run more than one thread with ThreadSanitizer in build-tsan and runs
# them there; a data race or other report fails the test (exit code 66).
#
#   tools/sanitize-tsan.sh [TEST...]        default: the threaded tests below
#   VELKORA_STRESS_SECONDS=60               duration of tst_stress (default 60)
#
# tests/tsan.supp holds suppressions for reports inside Qt 5, whose libraries are not
# instrumented (each entry says why it is a false positive).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${TSAN_BUILD_DIR:-build-tsan}
tests=("$@")
# The worker thread with the state machine, the tool runner (called from the worker), the
# message handler and log window (messages from both threads) and the stress test.
[ ${#tests[@]} -gt 0 ] || tests=(tst_sm_a tst_sm_b tst_upgradeflow tst_stress tst_toolrunner
                                tst_messagehandler tst_logwindow tst_devicediscovery
                                tst_identification tst_memoryoperations)

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_TSAN=ON
fi
cmake --build "$build" -j"${TSAN_JOBS:-2}" --target velkora_test_helpers "${tests[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4}
export VELKORA_STRESS_SECONDS=${VELKORA_STRESS_SECONDS:-60}

pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
cd "$build"
status=0
ctest --output-on-failure --timeout 900 -R "$pattern" || status=$?
# The stress test's counts (device changes, identifications, writes), from ctest's log.
grep -h 'stress:' Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^QINFO *: *[^ ]* //' || true
exit $status
