#!/bin/bash
# Peak memory of velkora-flash against a dfu-util that prints without end: its listing is 30 MB
# (of the product's own lines, of other lines, or one line without a line feed). Run by hand:
#
#   tools/bench/memory.sh [BUILD_DIR] [MEGABYTES]
#
# The tool is packed as the payload's dfu-util for the test build velkora-flash-shadowed, which
# runs it in place of the embedded one. Each case is a one-shot run that lists for 3 s (every
# listing prints the whole text) and ends finding no device; the figure is its peak RSS.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
megabytes=${2:-30}
cmake --build "$build" -j4 --target velkora-flash-shadowed >/dev/null
program=$build/appdriver/velkora-flash-shadowed

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing_line='Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-2.1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="3276375E3231"'
other_line='Found DFU: [1d50:6017] ver=0100, devnum=7, cfg=1, intf=0, path="1-3", alt=0, name="UNKNOWN", serial="UNKNOWN"'

# case name, then the command that prints the listing's body
run_case() {
    local name=$1 body=$2
    cat >"$work/dfu-util.exe" <<SCRIPT
#!/bin/sh
case " \$* " in
*" -V "*) printf 'dfu-util 0.9\n\n'; exit 0 ;;
*" -l "*) printf 'dfu-util 0.9\n\n'; $body | head -c $((megabytes * 1024 * 1024)); exit 0 ;;
esac
exit 74
SCRIPT
    chmod +x "$work/dfu-util.exe"
    printf '<RCC><qresource prefix="/resources"><file alias="dfu-util.exe">%s</file></qresource></RCC>\n' \
        "$work/dfu-util.exe" >"$work/tool.qrc"
    rcc --binary --output "$work/tool.rcc" "$work/tool.qrc"
    local kb said
    kb=$(cd "$work" && TMPDIR=$work VELKORA_APPDRIVER_RESOURCES=$work/tool.rcc \
        VELKORA_TEST_MACHINE_LOCK=velkora-memory-bench-$$ \
        /usr/bin/time -f '%M' -o "$work/rss" "$program" --timeout 3 >"$work/out" 2>&1 || true
        tail -1 "$work/rss")
    said=$(tail -1 "$work/out")
    awk -v name="$name" -v kb="$kb" -v said="$said" \
        'BEGIN { printf "%-30s peak RSS %6.1f MB   (%s)\n", name, kb / 1024, said }'

}

echo "velkora-flash, one-shot listing for 3 s, ${megabytes} MB per listing:"
run_case "nothing listed" "true"
run_case "the product's lines" "yes '$listing_line'"
run_case "other devices' lines" "yes '$other_line'"
run_case "one line without a line feed" "tr '\\\\0' A </dev/zero"
