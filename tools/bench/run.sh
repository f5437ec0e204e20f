#!/bin/bash
# Measures where a user of the tool waits, against floors, and writes docs/performance.md.
# Run by hand (not by scripts/test); it takes about a quarter of an hour.
#
#   tools/bench/run.sh [BUILD_DIR] [--before COMMIT|BUILD_DIR] [bench.py options]
#
# BUILD_DIR (default build/) gets the program, the end-to-end driver and the emulated
# bootloader built in it, and the minimal Qt program the start-up is compared against in
# BUILD_DIR/bench-minimal. With --before, a commit is checked out into BUILD_DIR/bench-before/src
# and built there (a build directory is used as it is), and measured in the same rounds as
# "before". Other options go to tools/bench/bench.py (--rounds, --idle-rounds, --idle-seconds,
# --upgrade-rounds).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$src/build
if [[ $# -gt 0 && $1 != --* ]]; then
    build=$1
    shift
fi
before=
before_name=
rest=()
while [[ $# -gt 0 ]]; do
    case $1 in
    --before)
        before=$2
        shift 2
        ;;
    *)
        rest+=("$1")
        shift
        ;;
    esac
done

targets=(velkora-upgrade velkora-appdriver usbemu usbemu-ctl velkora_simulator)
build_tool() {
    local source=$1 dir=$2
    if [[ ! -f $dir/CMakeCache.txt ]]; then
        cmake -S "$source" -B "$dir" -G Ninja -DBUILD_TESTING=ON >/dev/null
    fi
    cmake --build "$dir" --target "${targets[@]}"
}

build_tool "$src" "$build"
cmake -S "$src/tools/bench/minimal" -B "$build/bench-minimal" -G Ninja >/dev/null
cmake --build "$build/bench-minimal"

before_args=()
if [[ -n $before ]]; then
    if [[ -f $before/CMakeCache.txt ]]; then
        before_dir=$before
        before_src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$before/CMakeCache.txt")
        if commit=$(git -C "$before_src" rev-parse --verify HEAD 2>/dev/null); then
            before_name="commit $(git -C "$before_src" log -1 --format='%h (%s)' "$commit")"
            git -C "$before_src" diff --quiet HEAD || before_name+=" with local changes"
        else
            before_name="the build in $before"
        fi
    else
        commit=$(git -C "$src" rev-parse --verify "$before^{commit}")
        tree=$build/bench-before/src
        if [[ ! -d $tree ]]; then
            git -C "$src" worktree add --detach "$tree" "$commit" >/dev/null
        else
            git -C "$tree" checkout --detach -q "$commit"
        fi
        before_dir=$build/bench-before/build
        build_tool "$tree" "$before_dir"
        before_name="commit $(git -C "$src" log -1 --format='%h (%s)' "$commit")"
    fi
    before_args=(--before "$before_dir" --before-name "$before_name")
fi

exec /usr/bin/python3 "$src/tools/bench/bench.py" --build "$build" "${before_args[@]}" \
    --out "$src/docs/performance.md" "${rest[@]}"
