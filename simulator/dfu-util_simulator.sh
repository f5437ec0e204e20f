#!/bin/bash
# Stands in for dfu-util 0.11 talking to the product's STM32F4 ROM DFU bootloader, so the
# upgrade tool can run its whole flow without hardware.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]
#   dfu-util_simulator.sh setup_prepared_config CONFIGURATION
#   dfu-util_simulator.sh show_state | --help
#
# NAME is one of list, version, upload_OTP, upload_FW, download_FW, setup_prepared_config.
# Output, error texts and exit codes copy dfu-util 0.11 on Linux (banner and progress on
# standard output, "dfu-util: " messages on standard error, 74 for a failed transfer or a
# missing device, 73 for an existing upload file). "version" prints dfu-util 0.9's text,
# which is the version the program expects.
#
# The simulated device lives in a state directory: $VELKORA_SIM_STATE if set, otherwise
# $XDG_RUNTIME_DIR/velkora-simulator, otherwise ${TMPDIR:-/tmp}/velkora-simulator-<uid>.
# Memory images for the prepared configurations come from the "images" directory next to
# this script, written there by the build.

set -u


self=${0##*/}
case $0 in */*) images_dir=${0%/*}/images ;; *) images_dir=./images ;; esac

flash_base=$((0x08000000))
flash_size=$((1024 * 1024))
otp_base=$((0x1FFF7800))
otp_size=528 # 512 OTP bytes and 16 lock bytes
xfer_size=2048

alt_names=(
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
    "@Option Bytes  /0x1FFFC000/01*016 e"
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e"
    "@Device Feature/0xFFFF0000/01*004 e"
)

configurations="upgradable no_device blank_otp blank_device other_product otp_byte_35
unlisted_product current_firmware current_revision_corrupt foreign_firmware erased_flash
otp_read_fails write_fails leave_reports_error two_devices eight_lines hang hang_version"

die_usage() {
    echo "$self: $1" >&2
    echo "Usage: $self --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]" >&2
    echo "       $self setup_prepared_config CONFIGURATION" >&2
    exit 64
}

# ---- state -----------------------------------------------------------------------------

state_dir() {
    if [ -n "${VELKORA_SIM_STATE:-}" ]; then
        echo "$VELKORA_SIM_STATE"
    elif [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
        echo "$XDG_RUNTIME_DIR/velkora-simulator"
    else
        echo "${TMPDIR:-/tmp}/velkora-simulator-$UID"
    fi
}

state=$(state_dir)

# One small file per value; read with builtins only, since every run starts afresh and
# the caller polls often.
load() { [ ! -f "$state/$2" ] || read -r "$1" < "$state/$2"; }
put() { printf '%s\n' "$2" > "$state/$1"; }
now_ms() { local us=${EPOCHREALTIME/[.,]/}; echo $((us / 1000)); }

prepare_state_dir() {
    mkdir -p -m 700 "$state" || { echo "$self: cannot create state directory $state" >&2; exit 71; }
    if [ ! -O "$state" ] || [ ! -w "$state" ]; then
        echo "$self: state directory $state is not ours" >&2
        exit 71
    fi
}

copy_image() { # image name, state file; an empty name means erased memory
    if [ -z "$1" ]; then
        : > "$state/$2"
    elif [ -f "$images_dir/$1.bin" ]; then
        cp "$images_dir/$1.bin" "$state/$2"
    else
        echo "$self: missing image $images_dir/$1.bin (build the simulator first)" >&2
        exit 72
    fi
}

setup_config() {
    local name=$1 otp=otp_132 flash=fw_older devices=1 lines=4 fault=none hang=0
    case $name in
        upgradable) ;;
        no_device) devices=0 ;;
        blank_otp) otp=otp_blank ;;
        blank_device) otp=otp_blank flash= ;;
        other_product) otp=otp_43 ;;
        otp_byte_35) otp=otp_35 ;;
        unlisted_product) otp=otp_200 ;;
        current_firmware) flash=fw_current ;;
        current_revision_corrupt) flash=fw_current_corrupt ;;
        foreign_firmware) flash=fw_foreign ;;
        erased_flash) flash= ;;
        otp_read_fails | write_fails | leave_reports_error) fault=$name ;;
        two_devices) devices=2 ;;
        eight_lines) lines=8 ;;
        hang) hang=1 ;;
        hang_version) hang=2 ;;
        *)
            echo "$self: unknown configuration '$name'; known:" $configurations >&2
            exit 64
            ;;
    esac
    prepare_state_dir
    copy_image "$otp" otp.bin
    copy_image "$flash" flash.bin
    put config "$name"
    put devices "$devices"
    put lines "$lines"
    put fault "$fault"
    put hang "$hang"
    put devnum 5
    put serial 3276375E3231
    put serial2 336032683536
    rm -f "$state/absent_until"
}

config= devices=0 lines=4 fault=none hang=0 devnum=5 serial= serial2= absent_until=
load_state() {
    prepare_state_dir
    [ -f "$state/config" ] || setup_config upgradable
    local name
    for name in config devices lines fault hang devnum serial serial2 absent_until; do
        load "$name" "$name"
    done
}

# Number of devices in DFU mode now. A device that left DFU mode comes back about one
# second later, re-enumerated with the next device number.
attached_devices() {
    if [ -n "$absent_until" ]; then
        if [ "$(now_ms)" -lt "$absent_until" ]; then
            attached=0
            return
        fi
        rm -f "$state/absent_until"
        absent_until=
        devnum=$((devnum + 1))
        put devnum "$devnum"
    fi
    attached=$devices
}

leave_dfu_mode() { put absent_until $(($(now_ms) + 1000)); }

# The next device command never ends; killing the process (or its group) ends it.
hang_if_asked() {
    if [ "$hang" = 1 ]; then
        put hang 0
        exec sleep infinity
    fi
}

# The next version check never ends, like a tool that blocks the program's start-up.
hang_version_if_asked() {
    local hang=0
    load hang hang
    if [ "$hang" = 2 ]; then
        put hang 0
        exec sleep infinity
    fi
}

# ---- output of dfu-util 0.11 -------------------------------------------------------------

banner() {
    printf 'dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\nCopyright 2010-2021 Tormod Volden and Stefan Schmidt\nThis program is Free Software and has ABSOLUTELY NO WARRANTY\nPlease report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n'
}

version_0_9() {
    printf 'dfu-util 0.9\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\nCopyright 2010-2016 Tormod Volden and Stefan Schmidt\nThis program is Free Software and has ABSOLUTELY NO WARRANTY\nPlease report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n'
}

device_lines() { # devnum path serial
    local alt
    for alt in 3 2 1 0; do
        printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=%s, name="%s", serial="%s"\n' \
            "$1" "$2" "$alt" "${alt_names[$alt]}" "$3"
    done
}

preamble() { # alt
    printf 'Opening DFU capable USB device...\nDevice ID 0483:df11\nDevice DFU version 011a\nClaiming USB DFU Interface...\nSetting Alternate Interface #%s ...\nDetermining device status...\nDFU state(2) = dfuIDLE, status(0) = No error condition is present\nDFU mode device DFU version 011a\nDevice returned transfer size 2048\n' "$1"
}

interface_name() { # alt
    local name=${alt_names[$1]#@}
    printf 'DfuSe interface name: "%s"\n' "${name%%/*}"
    # The ROM's layout strings use a blank as multiplier, which dfu-util warns about.
    local segments=${alt_names[$1]##*/} segment
    for segment in ${segments//,/ }; do
        case $segment in *[KMB]*) ;; *) echo "dfu-util: Non-valid multiplier ' ', assuming bytes" >&2 ;; esac
    done
}

# Counts a device (serial number, port path) that passes the -S and -p filters.
count_match() {
    [ -z "$serial_filter" ] || [ "$serial_filter" = "$1" ] || return 0
    [ -z "$path_filter" ] || [ "$path_filter" = "$2" ] || return 0
    matched=$((matched + 1))
    matched_serial=$1
}

# The devices attached now that dfu-util would consider, as listed by do_list.
matching_devices() {
    attached_devices
    matched=0
    matched_serial=
    if [ "$attached" -ge 1 ]; then
        count_match "$serial" 1-2.1
        [ "$lines" -le 4 ] || count_match "$serial" 1-2.2
    fi
    [ "$attached" -lt 2 ] || count_match "$serial2" 1-2.2
}

# Fails like dfu-util when there is not exactly one device to talk to.
require_one_device() {
    matching_devices
    if [ "$matched" -eq 0 ]; then
        echo "dfu-util: No DFU capable USB device available" >&2
        exit 74
    fi
    if [ "$matched" -gt 1 ]; then
        printf "dfu-util: More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device\n\n" >&2
        exit 74
    fi
}

bar_line() { # description, current, total
    local filled=$((25 * $2 / $3)) bar
    printf -v bar '%*s' "$filled" ''
    bar=${bar// /=}
    printf '\r%s\t[%-25s] %3d%% %12d bytes' "$1" "$bar" $((100 * $2 / $3)) "$2"
}

# Prints a progress bar over total bytes in 2048-byte steps, taking about total_ms unless
# fast, and stops before the chunk numbered stop_chunk (0-based) if that is not empty.
# The bar is redrawn only when it grows, as dfu-util skips unchanged redraws.
progress() { # description, total, total_ms, [stop_chunk]
    local desc=$1 total=$2 total_ms=$3 stop=${4:-} done_bytes=0 chunk=0 shown=0 pending=0
    local chunks=$(((total + xfer_size - 1) / xfer_size))
    [ "$total" -gt 0 ] || total=1
    bar_line "$desc" 0 "$total"
    while [ "$done_bytes" -lt "$2" ]; do
        if [ -n "$stop" ] && [ "$chunk" -eq "$stop" ]; then
            printf ' failed!\n'
            return 1
        fi
        done_bytes=$((done_bytes + xfer_size))
        [ "$done_bytes" -le "$2" ] || done_bytes=$2
        chunk=$((chunk + 1))
        pending=$((pending + 1))
        if [ $((25 * done_bytes / total)) -gt "$shown" ] || [ "$done_bytes" -eq "$2" ]; then
            [ "$fast" = 1 ] || pause_ms $((total_ms * pending / chunks))
            pending=0
            shown=$((25 * done_bytes / total))
            bar_line "$desc" "$done_bytes" "$total"
        fi
    done
    printf '\n%s done.\n' "$desc"
}

pause_ms() { [ "$1" -le 0 ] || sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }

# ---- memory ------------------------------------------------------------------------------

ff_bytes() { [ "$1" -le 0 ] || head -c "$1" /dev/zero | tr '\0' '\377'; }

# Exactly len bytes of a memory file from offset; memory past the file's end is erased.
mem_slice() { # file, offset, length
    local size avail=0
    size=$(stat -c %s "$1")
    if [ "$2" -lt "$size" ]; then
        avail=$((size - $2))
        [ "$avail" -le "$3" ] || avail=$3
        dd if="$1" bs=65536 iflag=skip_bytes,count_bytes skip="$2" count="$avail" status=none
    fi
    ff_bytes $(($3 - avail))
}

# Flash sectors of the F405: four of 16 KiB, one of 64 KiB, seven of 128 KiB.
sector_start() {
    if [ "$1" -lt 65536 ]; then echo $(($1 / 16384 * 16384))
    elif [ "$1" -lt 131072 ]; then echo 65536
    else echo $(($1 / 131072 * 131072)); fi
}
sector_end() { # first byte after the sector holding the offset
    if [ "$1" -lt 65536 ]; then echo $(($1 / 16384 * 16384 + 16384))
    elif [ "$1" -lt 131072 ]; then echo 131072
    else echo $(($1 / 131072 * 131072 + 131072)); fi
}

hex_address() { printf '0x%08x' "$1"; }

# ---- commands ----------------------------------------------------------------------------

do_list() {
    banner
    hang_if_asked
    attached_devices
    # Devices enumerated later are listed first, as dfu-util prepends what it finds.
    if [ "$attached" -ge 2 ]; then
        device_lines $((devnum + 1)) "1-2.2" "$serial2"
    fi
    if [ "$attached" -ge 1 ]; then
        [ "$lines" -le 4 ] || device_lines $((devnum + 1)) "1-2.2" "$serial"
        device_lines "$devnum" "1-2.1" "$serial"
    fi
    exit 0
}

do_upload() {
    local address length base size file
    banner
    hang_if_asked
    require_one_device
    preamble "$alt"
    if [ -e "$upload_file" ]; then
        echo "dfu-util: Cannot open file $upload_file for writing: File exists" >&2
        exit 73
    fi
    : > "$upload_file" || exit 73
    interface_name "$alt"
    case $alt in
        0) base=$flash_base size=$flash_size file=$state/flash.bin ;;
        2) base=$otp_base size=$otp_size file=$state/otp.bin ;;
        1) base=$((0x1FFFC000)) size=16 file=/dev/null ;;
        *) base=$((0xFFFF0000)) size=4 file=/dev/null ;;
    esac
    case $dfuse_address in
        0x[0-9a-fA-F]*) address=$((${dfuse_address%%:*})) ;;
        *) echo "dfu-util: Invalid dfuse address: $dfuse_address" >&2; exit 64 ;;
    esac
    if [ "$address" -lt "$base" ] || [ "$address" -ge $((base + size)) ]; then
        echo "dfu-util: Page at $(hex_address "$address") is not readable" >&2
        exit 64
    fi
    case $dfuse_address in
        *:*) length=${dfuse_address#*:}
             case $length in ''|*[!0-9]*) echo "dfu-util: Invalid dfuse modifier: $length" >&2; exit 64 ;; esac ;;
        *) length=$((base + size - address))
           printf 'Limiting upload to end of memory segment, %d bytes\n' "$length" ;;
    esac
    if [ "$alt" = 2 ] && [ "$fault" = otp_read_fails ]; then
        bar_line "Upload" 0 1
        echo "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)" >&2
        exit 74
    fi
    progress "Upload" "$length" $((length / 200))
    mem_slice "$file" $((address - base)) "$length" > "$upload_file"
    exit 0
}

do_download() {
    local address modifier image_size suffix offset written start end old new stop= erase_ms
    banner
    hang_if_asked
    if [ ! -r "$download_file" ] || [ -d "$download_file" ]; then
        echo "dfu-util: Could not open file $download_file for reading: No such file or directory" >&2
        exit 66
    fi
    image_size=$(stat -c %s "$download_file")
    suffix=0
    if [ "$image_size" -lt 16 ]; then
        echo "dfu-util: Warning: File too short for DFU suffix" >&2
    elif [ "$(tail -c 8 "$download_file" | head -c 3)" = UFD ]; then
        suffix=16
    else
        echo "dfu-util: Warning: Invalid DFU suffix signature" >&2
        echo "dfu-util: A valid DFU suffix will be required in a future dfu-util release" >&2
    fi
    image_size=$((image_size - suffix))
    require_one_device
    preamble "$alt"
    interface_name "$alt"
    case $dfuse_address in
        0x[0-9a-fA-F]*) address=$((${dfuse_address%%:*})) ;;
        *) echo "dfu-util: Invalid dfuse address: $dfuse_address" >&2; exit 64 ;;
    esac
    modifier=
    case $dfuse_address in *:*) modifier=${dfuse_address#*:} ;; esac
    case $modifier in
        '' | leave) ;;
        *) echo "dfu-util: Invalid dfuse modifier: $modifier" >&2; exit 64 ;;
    esac
    if [ "$alt" != 0 ] || [ "$address" -lt "$flash_base" ] \
        || [ $((address + image_size)) -gt $((flash_base + flash_size)) ]; then
        echo "dfu-util: Last page at $(hex_address $((address + image_size - 1))) is not writeable" >&2
        exit 64
    fi
    # One line per write that reaches the device (time in ms, serial number, device number),
    # so that tests changing the device under the program can tell which device was written.
    printf '%s %s %s\n' "$(now_ms)" "$matched_serial" "$devnum" >> "$state/writes"
    printf 'Downloading element to address = %s, size = %d\n' "$(hex_address "$address")" "$image_size"

    # The erase pass clears every sector the image touches before anything is written.
    offset=$((address - flash_base))
    start=$(sector_start "$offset")
    end=$(sector_end $((offset + image_size - 1)))
    erase_ms=$((250 * (end - start) / 16384))
    [ "$erase_ms" -le 3000 ] || erase_ms=3000
    progress "Erase   " "$image_size" "$erase_ms"
    [ "$fault" != write_fails ] || stop=$(((image_size + xfer_size - 1) / xfer_size / 2))
    written=$image_size
    if ! progress "Download" "$image_size" $((image_size / 100)) $stop; then
        written=$((stop * xfer_size))
    fi
    old=$state/flash.bin
    new=$state/flash.new
    {
        mem_slice "$old" 0 "$start"
        ff_bytes $((offset - start))
        dd if="$download_file" bs=65536 iflag=count_bytes count="$written" status=none
        ff_bytes $((end - offset - written))
        [ "$(stat -c %s "$old")" -le "$end" ] \
            || dd if="$old" bs=65536 iflag=skip_bytes skip="$end" status=none
    } > "$new" && mv "$new" "$old"
    if [ "$written" -lt "$image_size" ]; then
        echo "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory" >&2
        echo "dfu-util: Failed to write whole chunk: -1 of $xfer_size bytes" >&2
        exit 74
    fi
    printf 'File downloaded successfully\n'
    if [ "$modifier" = leave ]; then
        printf 'Submitting leave request...\n'
        leave_dfu_mode
        if [ "$fault" = leave_reports_error ]; then
            echo "dfu-util: Error during download get_status" >&2
            exit 74
        fi
        printf 'Transitioning to dfuMANIFEST state\n'
    fi
    exit 0
}

show_state() {
    load_state
    attached_devices
    echo "state directory: $state"
    echo "configuration:   $config"
    echo "devices now:     $attached (configured $devices, $lines DFU lines each)"
    echo "serial:          $serial, device number $devnum"
    echo "fault:           $fault$( [ "$hang" = 1 ] && echo ', next device command hangs')$( [ "$hang" = 2 ] && echo ', next version check hangs')"
    echo "flash:           $(stat -c %s "$state/flash.bin") bytes stored, the rest erased"
}

# ---- arguments ---------------------------------------------------------------------------

command=
fast=0
case ${1:-} in
    --dfu-util-command) [ $# -ge 2 ] || die_usage "missing command name"; command=$2; shift 2 ;;
    setup_prepared_config | show_state) command=$1; shift ;;
    -h | --help)
        sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
        echo "Configurations:" $configurations
        exit 0
        ;;
    *) die_usage "no command given" ;;
esac
if [ "${1:-}" = --fast-progress ]; then
    fast=1
    shift
fi

case $command in
    setup_prepared_config)
        [ $# -eq 1 ] || die_usage "setup_prepared_config needs one configuration name"
        setup_config "$1"
        echo "Simulation configuration: $1"
        exit 0
        ;;
    show_state) show_state; exit 0 ;;
esac

alt=0
dfuse_address=
upload_file=
download_file=
serial_filter=
path_filter=
mode=
while [ $# -gt 0 ]; do
    case $1 in
        -d | --device) shift ;;
        -a | --alt) alt=${2:-}; shift ;;
        -s | --dfuse-address) dfuse_address=${2:-}; shift ;;
        -U | --upload) upload_file=${2:-}; mode=upload; shift ;;
        -D | --download) download_file=${2:-}; mode=download; shift ;;
        -S | --serial) serial_filter=${2:-}; shift ;;
        -p | --path) path_filter=${2:-}; shift ;;
        -l | --list) mode=list ;;
        -V | --version) mode=version ;;
        *) printf 'Error: Unexpected argument: %s\n\n' "$1" >&2; exit 64 ;;
    esac
    shift
done
case $alt in 0 | 1 | 2 | 3) ;; *) echo "dfu-util: No DFU capable USB device available" >&2; exit 74 ;; esac

case $command in
    version) hang_version_if_asked; version_0_9; exit 0 ;;
    list | upload_OTP | upload_FW | download_FW) ;;
    *) die_usage "unknown command '$command'" ;;
esac

load_state
case $mode in
    list) do_list ;;
    upload) [ -n "$upload_file" ] && do_upload ;;
    download) [ -n "$download_file" ] && do_download ;;
    version) version_0_9; exit 0 ;;
esac
banner
echo "You need to specify one of -D or -U" >&2
exit 64
