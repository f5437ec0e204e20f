#!/bin/bash
# Builds the program and every test with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole test suite there; any sanitizer report fails its test.
#
#   tools/sanitize-asan.sh [ctest arguments...]     e.g. -R tst_fwinfo
#   VELKORA_STRESS_SECONDS=30                       duration of tst_stress (default 30 here)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${ASAN_BUILD_DIR:-build-asan}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_ASAN=ON
fi
# The build runs its generators (images, icons) linked with the sanitizers; what Qt keeps
# allocated until exit in them is not a leak of ours, and a report would stop the build.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j"${ASAN_JOBS:-2}"

# Leaks are reported (LeakSanitizer runs with ASan), with whole stacks so that the entries of
# tests/lsan.supp (leaks inside Qt) can match; UBSan stops at its first report so that the
# test fails instead of printing and carrying on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export VELKORA_STRESS_SECONDS=${VELKORA_STRESS_SECONDS:-30}

cd "$build"
status=0
ctest --output-on-failure --timeout 600 "$@" || status=$?
# The stress test's counts (device changes, identifications, writes), from ctest's log.
grep -h 'stress:' Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^QINFO *: *[^ ]* //' || true
exit $status
