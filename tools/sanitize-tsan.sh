#!/bin/bash
# Builds everything with ThreadSanitizer in build-tsan and runs the tests there; a data race or
# other report fails the test (exit code 66).
#
#   tools/sanitize-tsan.sh [TEST...]        default: the whole suite, then tst_stress
#   tools/sanitize-tsan.sh --injected-race  checks that a race put in on purpose is reported
#   VELKORA_STRESS_SECONDS=60               duration of tst_stress (default 60)
#
# Qt's hand-overs between threads, which happen inside its uninstrumented libraries, are
# announced to the tool by threads/qthandover.h; tests/tsan.supp holds the few suppressions for
# reports that lie wholly inside Qt 5 (each entry says why it is a false positive).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${TSAN_BUILD_DIR:-build-tsan}
injected_race=false
if [ "${1:-}" = --injected-race ]; then
    injected_race=true
    shift
fi
tests=("$@")

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_TSAN=ON
fi

export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4}
export VELKORA_STRESS_SECONDS=${VELKORA_STRESS_SECONDS:-60}

if $injected_race; then
    # tst_sm_a_injected_race is tst_sm_a with an unguarded counter bumped by the worker's
    # thread and, through a queued call, by the main thread (inject_race in tests/tst_sm_a.cpp).
    # The run must end with the tool's exit code and data race reports on that counter only:
    # each in tst_sm_a.cpp, the counter allocated by inject_race. The test functions pass.
    cmake --build "$build" -j"${TSAN_JOBS:-2}" --target velkora_test_helpers tst_sm_a_injected_race
    log=$build/injected-race.log
    status=0
    (cd "$build" && QT_QPA_PLATFORM=offscreen TMPDIR=$build/test-tmp \
        tests/tst_sm_a_injected_race staysIdle > "$log" 2>&1) || status=$?
    if [ "$status" -eq 66 ] && grep -q 'WARNING: ThreadSanitizer: data race' "$log" \
        && ! grep 'SUMMARY: ThreadSanitizer' "$log" | grep -qv 'data race .*/tests/tst_sm_a\.cpp:' \
        && grep -A40 'Location is heap block' "$log" | grep -q ' inject_race '; then
        grep -m1 -A12 'WARNING: ThreadSanitizer: data race' "$log"
        echo "injected race: reported (exit code 66); the whole output is in $log"
        exit 0
    fi
    echo "injected race: NOT reported (exit code $status); see $log"
    exit 1
fi

status=0
if [ ${#tests[@]} -eq 0 ]; then
    # The whole suite, and the stress test for its full time.
    cmake --build "$build" -j"${TSAN_JOBS:-2}"
    cd "$build"
    ctest --output-on-failure --timeout 900 --label-exclude soak \
        --parallel "${TSAN_TEST_JOBS:-4}" || status=$?
    ctest --output-on-failure --timeout 900 -R '^tst_stress$' || status=$?
else
    cmake --build "$build" -j"${TSAN_JOBS:-2}" --target velkora_test_helpers "${tests[@]}"
    pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
    cd "$build"
    ctest --output-on-failure --timeout 900 -R "$pattern" || status=$?
fi
# The stress test's counts (device changes, identifications, writes), from ctest's log.
grep -h 'stress:' Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^QINFO *: *[^ ]* //' || true
exit $status
