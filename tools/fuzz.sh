#!/bin/bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) in build-fuzz and runs each one
# for a bounded time on a copy of its seed corpus, then prints the executions and the time.
#
#   tools/fuzz.sh [TARGET...]        targets: parse_otp_info parse_fw_info parse_device_list
#                                    guisettings tool_progress error_hints options
#                                    flash_options record_file checksum_file image_proof
#   FUZZ_SECONDS=60                  time per target (default 60)
#   FUZZ_BUILD_DIR=build-fuzz        build directory (relative to the source tree)
#
# A crash leaves its input in build-fuzz/fuzz-artifacts/<target>/ and makes the script fail;
# replay it with build-fuzz/tests/fuzz/fuzz_<target> <file>.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(parse_otp_info parse_fw_info parse_device_list guisettings
                                     tool_progress error_hints options flash_options record_file
                                     checksum_file image_proof)

cc=$(command -v clang-14 || command -v clang) || { echo "fuzz.sh: clang not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 2; }
cxx=$(command -v clang++-14 || command -v clang++)

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELKORA_FUZZ=ON -DVELKORA_ASAN=ON >/dev/null
fi
# The build runs generators linked with the sanitizers; Qt's allocations kept until exit are
# not leaks of theirs.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target velkora_fuzz -j"${FUZZ_JOBS:-2}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export QT_QPA_PLATFORM=offscreen

status=0
summary=()
for target in "${targets[@]}"; do
    binary=$build/tests/fuzz/fuzz_$target
    seeds=$root/tests/fuzz/corpus/$target
    work=$build/fuzz-corpus/$target
    artifacts=$build/fuzz-artifacts/$target/
    [ -x "$binary" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
    mkdir -p "$work" "$artifacts"
    log=$build/fuzz-$target.log
    echo "== $target: ${seconds} s"
    start=$(date +%s)
    # Full stacks for the settings loader, so that the suppression of Qt's JSON parser leak
    # (tests/lsan.supp) can match; the fast unwinder stops at the first Qt frame.
    unwind=
    [ "$target" != guisettings ] || unwind=:fast_unwind_on_malloc=0
    if ASAN_OPTIONS=$ASAN_OPTIONS$unwind "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1; then
        result=clean
    else
        result="FAILED (see $log and $artifacts)"
        status=1
        tail -n 40 "$log"
    fi
    elapsed=$(($(date +%s) - start))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    summary+=("$(printf '%-18s %10s executions in %4d s, %s, corpus %d files: %s' \
        "$target" "${runs:-?}" "$elapsed" "${cov:-cov: ?}" "$(ls "$work" | wc -l)" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
exit $status
