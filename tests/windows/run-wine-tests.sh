#!/usr/bin/env bash
# Runs the Windows build under Wine: the platform seams (tst_windowsplatform), velkora-flash.exe
# --version, and against the emulated bootloader (the stand-in libusb-1.0.dll beside a dfu-util.exe
# that loads it, prepared by the Linux usbemu-ctl in a shared state directory): a whole upgrade
# by velkora-flash and by the window, a failed write, access denied, and the program killed during
# the write, which leaves the whole image; the window's driver step with a stand-in pnputil.exe;
# then the setup program installs silently, fails over a running window and over a program file
# in use, and uninstalls itself. A fresh Wine prefix per run, inside the build directory, whose
# user is "Łukasz Żak": the profile and the temporary directory (and so the work area) lie under
# a name outside the ANSI code page, which dfu-util.exe reads its arguments in. The programs, the
# uninstaller and the setup program are verified as signed by the throw-away authority
# scripts/build-windows made for the build.
#
#   run-wine-tests.sh BUILD_DIR     (the Linux build; the Windows one is BUILD_DIR/windows/build)
set -uo pipefail
build=$(realpath "$1")
win=$build/windows/build
tests=$win/wintests
run=$build/windows/wine-run
rm -rf "$run" && mkdir -p "$run"
export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ctl() { "$build/usbemu/usbemu-ctl" --state "$run/usbemu" "$@" > /dev/null; }
zpath() { echo "Z:$1" | tr / '\\'; }
failures=0
# No program under Wine may stall the test step: each run is bounded.
wine_program=$(command -v wine)
wine() { timeout 180 "$wine_program" "$@"; }
pass() { echo "PASS   $1"; }
# Waits until the condition holds, at most the given seconds: Wine's own services can keep
# "wineserver -w" waiting for ever, so nothing here waits without a bound.
wait_until() {
    local limit=$1
    shift
    for _ in $(seq $((limit * 5))); do
        "$@" && return 0
        sleep 0.2
    done
    "$@"
}
fail() { echo "FAIL   $1: $2"; failures=$((failures + 1)); }
payload=$win/payload/firmware.bin
images=$build/simulator/images

# Wine names the profile after the user.
export USER='Łukasz Żak' LOGNAME='Łukasz Żak'
profile="$WINEPREFIX/drive_c/users/$USER"
wineboot -i > /dev/null 2>&1
timeout 120 wineserver -w 2> /dev/null || true
# What every program below sees as its temporary directory (Wine's console shows the name in
# the ANSI code page: "Lukasz Zak").
temp=$(wine cmd /c 'echo %TEMP%' 2> /dev/null | tr -d '\r')
if [ -d "$profile" ] && [ "$temp" = 'C:\users\Lukasz Zak\Temp' ]; then
    pass "profile and temporary directory under $USER"
else
    fail "profile and temporary directory under $USER" "TEMP is $temp; $(ls "$WINEPREFIX/drive_c/users")"
fi

ca=$build/windows/test-ca
signed() { osslsigncode verify -CAfile "$ca/ca.pem" -TSA-CAfile "$ca/ca.pem" -in "$1" 2>&1; }
timestamped_signature() {
    local out
    out=$(signed "$1")
    grep -q '^Signature verification: ok' <<< "$out" \
        && grep -q '^Timestamp Server Signature verification: ok' <<< "$out"
}

# The seams, in-process. Qt Test's own output stays empty under Wine: it goes to a file.
if wine "$tests/tst_windowsplatform.exe" -o "$(zpath "$run/platform.txt"),txt" > /dev/null 2>&1; then
    pass "tst_windowsplatform"
else
    fail "tst_windowsplatform" "$(grep -E '^(FAIL|   Loc|Totals)' "$run/platform.txt" | head -20)"
fi

version=$(wine "$win/velkora-flash.exe" --version 2>&1 | tr -d '\r')
sha=$(sha256sum "$payload" | cut -d' ' -f1)
if grep -q "^firmware 2.8.1 (embedded), SHA-256 $sha" <<< "$version" \
    && grep -q "^dfu-util 0.11," <<< "$version"; then
    pass "velkora-flash.exe --version"
else
    fail "velkora-flash.exe --version" "$version"
fi

# Simulator mode: Wine has no Git for Windows, so no bash.exe runs the script; said at once.
started=$SECONDS
wine "$win/velkora-flash.exe" -s --timeout 20 > "$run/out.txt" 2>&1
status=$?
if [ $status -ne 0 ] && [ $((SECONDS - started)) -lt 30 ] \
    && grep -q 'simulator mode needs Git for Windows' "$run/out.txt"; then
    pass "simulator mode without Git for Windows"
else
    fail "simulator mode without Git for Windows" \
        "status $status after $((SECONDS - started)) s; $(tr -d '\r' < "$run/out.txt")"
fi
# A stand-in bash.exe where Git for Windows installs it runs the script with the tool's arguments.
git_bash="$WINEPREFIX/drive_c/Program Files/Git/bin/bash.exe"
mkdir -p "$(dirname "$git_bash")"
cp "$tests/argsrecorder.exe" "$git_bash"
export VELKORA_ARGS_FILE
VELKORA_ARGS_FILE=$(zpath "$run/bash-args.txt")
wine "$win/velkora-flash.exe" -s --timeout 1 > "$run/out.txt" 2>&1
status=$?
if [ $status -ne 0 ] && tr -d '\r' < "$run/bash-args.txt" | tr '\\' / \
    | grep -qF "simulator/dfu-util_simulator.sh --dfu-util-command list -d 0483"; then
    pass "simulator mode runs the script with Git's bash.exe"
else
    fail "simulator mode with Git's bash.exe" \
        "status $status; $(cat "$run/bash-args.txt" 2>&1); $(tr -d '\r' < "$run/out.txt")"
fi
rm -f "$git_bash"
unset VELKORA_ARGS_FILE

# A V3S with an older firmware, as a unit comes to the bench.
fresh_device() {
    ctl init
    ctl write-otp "$images/otp_132.bin"
    ctl write-flash "$images/fw_older.bin"
}
flash_equals_payload() {
    ctl read-flash "$run/flash.bin" "$(stat -c %s "$payload")"
    cmp -s "$run/flash.bin" "$payload"
}
export VELKORA_USBEMU_STATE
VELKORA_USBEMU_STATE=$(zpath "$run/usbemu")
export WINEPATH
WINEPATH=$(zpath "$tests/usbemu")
export VELKORA_APPDRIVER_RESOURCES
VELKORA_APPDRIVER_RESOURCES=$(zpath "$tests/dfu-util-dynamic.rcc")
flash() { wine "$tests/velkora-flash-shadowed.exe" --timeout 20 "$@" > "$run/out.txt" 2>&1; }

fresh_device
flash --record "$(zpath "$run/records.jsonl")"
status=$?
if [ $status -eq 0 ] && flash_equals_payload && grep -q '^PASS' "$run/out.txt" \
    && [ "$(grep -c . "$run/records.jsonl")" = 1 ] && ! grep -q $'\r' "$run/records.jsonl"; then
    pass "whole upgrade by velkora-flash.exe"
else
    fail "whole upgrade by velkora-flash.exe" "status $status; $(tr -d '\r' < "$run/out.txt")"
fi

fresh_device
ctl fault flash-write error 3
flash
status=$?
if [ $status -eq 7 ]; then pass "failed write"; else fail "failed write" "status $status"; fi

fresh_device
ctl access deny
flash
status=$?
if [ $status -eq 6 ] && grep -qi 'WinUSB' "$run/out.txt"; then
    pass "access denied: no driver"
else
    fail "access denied: no driver" "status $status; $(tr -d '\r' < "$run/out.txt")"
fi

# Killed during the write: dfu-util.exe is not the program's to take along, and writes on.
fresh_device
ctl timing realistic
wine "$tests/velkora-flash-shadowed.exe" --timeout 20 > "$run/out.txt" 2>&1 &
program=$!
for _ in $(seq 200); do
    grep -q '^writing firmware' "$run/out.txt" 2> /dev/null && break
    sleep 0.1
done
sleep 1
kill -KILL $program 2> /dev/null
wait $program 2> /dev/null
# The write goes on without the program: wait for its end in the emulated flash.
written=false
for _ in $(seq 60); do
    sleep 0.5
    flash_equals_payload && { written=true; break; }
done
# A killed process can keep the wineserver waiting: start the rest with a fresh one.
wineserver -k 2> /dev/null
if $written; then
    pass "killed during the write: the whole image"
else
    fail "killed during the write" "$(tr -d '\r' < "$run/out.txt")"
fi
ctl timing off

fresh_device
VELKORA_WINDOW_LIMIT_S=60 wine "$tests/velkora-upgrade-shadowed.exe" -platform offscreen \
    > "$run/window.txt" 2>&1
status=$?
if [ $status -eq 0 ] && flash_equals_payload; then
    pass "whole upgrade by the window"
else
    fail "whole upgrade by the window" "status $status; $(tr -d '\r' < "$run/window.txt" | tail -5)"
fi

# The driver step: the emulated bootloader refuses to open, as a device without WinUSB does; the
# driver query's stand-in says no driver holds it, the signed package counts as present, and a
# stand-in pnputil.exe records its arguments and answers each code of the table in turn. Its 0
# gives the device WinUSB, and the window goes on to a whole upgrade.
driver_window() {
    local answers=$1 limit=$2
    fresh_device
    ctl access deny
    echo - > "$run/driver.txt"
    printf '%s\n' $answers > "$run/pnputil-answers.txt"
    rm -f "$run/pnputil-args.txt"
    VELKORA_DRIVER_STANDIN=$(zpath "$run/driver.txt") VELKORA_PNPUTIL=$(zpath "$tests/pnputilstandin.exe") \
    VELKORA_PNPUTIL_ANSWERS=$(zpath "$run/pnputil-answers.txt") \
    VELKORA_PNPUTIL_GRANTS=$(zpath "$run/usbemu/dev1/access") VELKORA_ARGS_FILE=$(zpath "$run/pnputil-args.txt") \
    VELKORA_WINDOW_LIMIT_S=$limit wine "$tests/velkora-upgrade-shadowed.exe" -platform offscreen \
        > "$run/window.txt" 2>&1
}
said() { tr -d '\r' < "$run/window.txt" | grep -qF "$1"; }
driver_window 3010 12
status=$?
if [ $status -ne 0 ] && said "Windows has no driver for the device's bootloader" \
    && said "Windows needs a restart before it uses it" && ! said udev \
    && [ "$(grep -c . "$run/pnputil-args.txt")" = 1 ]; then
    pass "driver step: pnputil 3010, restart needed"
else
    fail "driver step: pnputil 3010" "status $status; $(tr -d '\r' < "$run/window.txt" | tail -5)"
fi
driver_window "259 5 0" 90
status=$?
inf_args=$(tr -d '\r' < "$run/pnputil-args.txt" | sort -u)
if [ $status -eq 0 ] && flash_equals_payload && ! said udev \
    && said "found no device for it" && said "pnputil ended with code 5" \
    && said "The USB driver is installed: the device is tried again." \
    && [ "$(grep -c . "$run/pnputil-args.txt")" = 3 ] \
    && grep -qE '^/add-driver .*\\driver\\velkora-dfu\.inf /install$' <<< "$inf_args" \
    && [ "$(wc -l <<< "$inf_args")" = 1 ]; then
    pass "driver step: pnputil 259, 5, then 0 and a whole upgrade"
else
    fail "driver step: pnputil 259, 5, 0" \
        "status $status; $inf_args; $(tr -d '\r' < "$run/window.txt" | tail -8)"
fi
ctl access allow


# A second start of the window brings the first to the front and ends. The first waits for a
# device it may not open, so that it is still there.
fresh_device
ctl access deny
VELKORA_WINDOW_LIMIT_S=40 wine "$tests/velkora-upgrade-shadowed.exe" -platform offscreen \
    > "$run/first.txt" 2>&1 &
first=$!
wait_until 30 grep -q . "$run/first.txt"
VELKORA_WINDOW_LIMIT_S=20 wine "$tests/velkora-upgrade-shadowed.exe" -platform offscreen \
    > "$run/second.txt" 2>&1
status=$?
kill -KILL $first 2> /dev/null
wait $first 2> /dev/null
wineserver -k 2> /dev/null
if [ $status -ne 0 ] && grep -q 'its window is brought to the front' "$run/second.txt"; then
    pass "a second start brings the first window to the front"
else
    fail "a second start" "status $status; $(tr -d '\r' < "$run/second.txt" | tail -3)"
fi
ctl access allow

# velkora-flash's help in Windows words, without what this build does not offer.
help=$(wine "$win/velkora-flash.exe" --help 2>&1 | tr -d '\r')
# Without Git for Windows simulator mode is not offered either.
if grep -q 'Ctrl+Break' <<< "$help" && ! grep -qiE 'udev|SIGTERM|/sys|README|record-db|pgpass' <<< "$help" \
    && ! grep -q -- '--simulator' <<< "$help"; then
    pass "velkora-flash.exe --help in Windows words"
else
    fail "velkora-flash.exe --help" "$(grep -iE 'udev|SIGTERM|/sys|README|record-db|pgpass|simulator' <<< "$help")"
fi

# Every run ended, or was followed by one that removed the work area of the one killed: none is
# left in the temporary directory once a program has started after the last one killed (the
# second start's test above kills its first window; the setup's tests below kill one again).
wine "$win/velkora-flash.exe" --version > /dev/null 2>&1
left=$(ls -d "$profile"/Temp/upgrade_* 2> /dev/null)
if [ -z "$left" ]; then
    pass "no work area left in the temporary directory"
else
    fail "work areas left behind" "$left"
fi

# The setup program, silently, and its uninstaller.
installed="$WINEPREFIX/drive_c/Program Files/Velkora Firmware Upgrade"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Velkora Firmware Upgrade"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraFirmwareUpgrade'
setup=$(ls "$win"/velkora-upgrade-setup-*.exe)
wine "$setup" /S > /dev/null 2>&1
wait_until 60 test -f "$installed/uninstall.exe"
unsigned=
for program in "$setup" "$installed"/{velkora-upgrade,velkora-flash,dfu-util,uninstall}.exe; do
    timestamped_signature "$program" || unsigned+=" $(basename "$program")"
done
if [ -z "$unsigned" ]; then
    pass "programs, uninstaller and setup signed and timestamped"
else
    fail "signatures" "not signed and timestamped:$unsigned"
fi
# The installed programs run the dfu-util.exe installed beside them.
version=$(wine "$installed/velkora-flash.exe" --version 2>&1 | tr -d '\r')
if grep -qF 'run as C:\Program Files\Velkora Firmware Upgrade\dfu-util.exe (installed beside' \
    <<< "$version"; then
    pass "the installed dfu-util.exe runs in place"
else
    fail "the installed dfu-util.exe runs in place" "$version"
fi
# With Git for Windows, simulator mode runs the script installed beside the programs.
mkdir -p "$(dirname "$git_bash")"
cp "$tests/argsrecorder.exe" "$git_bash"
VELKORA_ARGS_FILE=$(zpath "$run/installed-bash-args.txt") \
    wine "$installed/velkora-flash.exe" -s --timeout 1 > "$run/out.txt" 2>&1
rm -f "$git_bash"
if tr -d '\r' < "$run/installed-bash-args.txt" 2> /dev/null | tr '\\' / \
    | grep -qF "Velkora Firmware Upgrade/simulator/dfu-util_simulator.sh --dfu-util-command list"; then
    pass "simulator mode runs the installed script"
else
    fail "simulator mode runs the installed script" \
        "$(cat "$run/installed-bash-args.txt" 2>&1); $(tr -d '\r' < "$run/out.txt")"
fi
registered=$(wine reg query "$uninstall_key" 2> /dev/null | tr -d '\r')
if [ -f "$installed/velkora-flash.exe" ] && [ -f "$installed/uninstall.exe" ] \
    && grep -q 'USB\\VID_0483&PID_DF11' "$installed/driver/velkora-dfu.inf" \
    && [ -f "$menu/Velkora Firmware Upgrade.lnk" ] && [ -f "$menu/USB driver steps.lnk" ] \
    && [ -f "$menu/velkora-flash console.lnk" ] \
    && grep -q 'DisplayVersion' <<< "$registered" && grep -q 'Publisher' <<< "$registered" \
    && grep -qE 'EstimatedSize +REG_DWORD +0x[0-9a-f]*[1-9a-f]' <<< "$registered" \
    && wine "$installed/velkora-flash.exe" --version 2>&1 | grep -q '^firmware 2.8.1'; then
    pass "setup program installs the programs, the driver package and the Start-menu entries"
else
    fail "setup program" "not installed as expected: $(ls "$installed" "$menu" 2>&1); $registered"
fi

# Over a running window, and over a program file in use, a silent setup fails and says so.
touch -d '2020-01-01' "$installed/velkora-upgrade.exe"
VELKORA_WINDOW_LIMIT_S=40 wine "$tests/velkora-upgrade-shadowed.exe" -platform offscreen \
    > "$run/window.txt" 2>&1 &
window=$!
wait_until 30 grep -q . "$run/window.txt"
wine "$setup" /S > /dev/null 2>&1
status=$?
kill $window 2> /dev/null
wait $window 2> /dev/null
wineserver -k 2> /dev/null
if [ $status -ne 0 ] && [ "$(date -r "$installed/velkora-upgrade.exe" +%Y)" = 2020 ]; then
    pass "silent setup over a running window fails (status $status), nothing replaced"
else
    fail "silent setup over a running window" "status $status"
fi
wine "$tests/fileholder.exe" "$(zpath "$installed/velkora-flash.exe")" 40 > /dev/null 2>&1 &
holder=$!
sleep 3
wine "$setup" /S > /dev/null 2>&1
status=$?
kill $holder 2> /dev/null
wait $holder 2> /dev/null
wineserver -k 2> /dev/null
if [ $status -ne 0 ] && [ "$(date -r "$installed/velkora-upgrade.exe" +%Y)" = 2020 ]; then
    pass "silent setup over a program file in use fails (status $status), nothing replaced"
else
    fail "silent setup over a program file in use" "status $status"
fi

if [ -f "$installed/uninstall.exe" ]; then
    # The uninstaller runs on from a copy of itself after this returns.
    wine "$installed/uninstall.exe" /S > /dev/null 2>&1
    wait_until 60 test ! -e "$installed"
    if [ ! -e "$installed" ] && [ ! -e "$menu" ]; then
        pass "uninstaller removes the programs and the Start-menu entries"
    else
        fail "uninstaller" "left behind: $(ls "$installed" "$menu" 2>&1)"
    fi
fi


wineserver -k 2> /dev/null
if [ $failures -eq 0 ]; then echo "Wine tests: all passed"; else echo "Wine tests: $failures failed"; fi
[ $failures -eq 0 ]
