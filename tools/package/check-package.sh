#!/usr/bin/env bash
# Builds the Debian package in build-package/ and checks it: file list, control data, desktop
# entry, AppStream data, Debian's own checks (lintian), and the installed program run from an
# unpacked copy.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bdir="$repo/build-package"
fail() { echo "check-package: $*" >&2; exit 1; }

# Built with Debian's hardening flags, as a Debian build would be.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
cmake -S "$repo" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DSIMULATOR_DIR=/usr/share/velkora-upgrade/simulator >/dev/null
cmake --build "$bdir" -j "$(nproc)"
rm -f "$bdir"/velkora-upgrade_*.deb
(cd "$bdir" && cpack -G DEB >/dev/null)
deb=$(ls "$bdir"/velkora-upgrade_*.deb)

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/velkora-upgrade \
         ./usr/bin/velkora-flash \
         ./usr/share/applications/example.velkora.upgrade.desktop \
         ./usr/share/metainfo/example.velkora.upgrade.metainfo.xml \
         ./usr/share/man/man1/velkora-upgrade.1.gz \
         ./usr/share/man/man1/velkora-flash.1.gz \
         ./usr/share/doc/velkora-upgrade/copyright \
         ./usr/share/doc/velkora-upgrade/changelog.Debian.gz \
         ./usr/share/lintian/overrides/velkora-upgrade \
         ./usr/share/icons/hicolor/48x48/apps/velkora-upgrade.png \
         ./usr/share/icons/hicolor/256x256/apps/velkora-upgrade.png \
         ./usr/lib/udev/rules.d/70-velkora-dfu.rules \
         ./usr/share/velkora-upgrade/simulator/dfu-util_simulator.sh; do
    grep -qxF "$f" <<<"$files" || fail "missing $f"
done
if grep -E 'tst_|usbemu|libusb|test' <<<"$files"; then fail "test files in the package"; fi

depends=$(dpkg-deb -f "$deb" Depends)
for d in dfu-util udev libqt5widgets5 libqt5core5a libpq5; do
    grep -q "$d" <<<"$depends" || fail "dependency $d missing from: $depends"
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"

# Debian's checks: any error or warning fails; packaging/lintian-overrides says what is meant.
lintian_root=()
[ "$(id -u)" -ne 0 ] || lintian_root=(--allow-root)
lintian ${lintian_root[@]+"${lintian_root[@]}"} --fail-on error,warning --display-info "$deb" \
    || fail "lintian reports errors or warnings"
# Only the package is stripped: the tests run the build tree's programs with their symbols.
file "$bdir/velkora-flash" | grep -q 'not stripped' || fail "build tree's velkora-flash stripped"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch"
desktop-file-validate "$scratch/usr/share/applications/example.velkora.upgrade.desktop"
metainfo="$scratch/usr/share/metainfo/example.velkora.upgrade.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$scratch/appstream.log" 2>&1 \
    || fail "appstreamcli validate: $(cat "$scratch/appstream.log")"
grep -qF '<launchable type="desktop-id">example.velkora.upgrade.desktop</launchable>' "$metainfo" \
    || fail "the AppStream data does not launch the desktop entry"
changelog_version=$(dpkg-parsechangelog -l "$scratch/usr/share/doc/velkora-upgrade/changelog.Debian.gz" \
    -SVersion)
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] \
    || fail "changelog version $changelog_version differs from the package's"
grep -q 'TAG+="uaccess"' "$scratch/usr/lib/udev/rules.d/70-velkora-dfu.rules" || fail "rule"

# Help and version need no display.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$scratch/usr/bin/velkora-upgrade" --help) \
    || fail "velkora-upgrade --help did not exit 0"
grep -q -- '--use-simulator' <<<"$help" || fail "velkora-upgrade --help: $help"
env -u DISPLAY timeout 20 "$scratch/usr/bin/velkora-upgrade" --version | grep -q '^velkora-upgrade ' \
    || fail "velkora-upgrade --version"

# In simulator mode the packaged program runs the installed, root-owned script.
QT_QPA_PLATFORM=offscreen TMPDIR="$scratch" timeout -s TERM 4 \
    "$scratch/usr/bin/velkora-upgrade" -s >/dev/null 2>"$scratch/run.log" || true
grep -qF 'Start  "/usr/share/velkora-upgrade/simulator/dfu-util_simulator.sh"' "$scratch/run.log" \
    || fail "the program does not run the installed simulator: $(cat "$scratch/run.log")"

# The command-line program: its help, and the installed simulator script in simulator mode.
help=$("$scratch/usr/bin/velkora-flash" --help) || fail "velkora-flash --help did not exit 0"
grep -q -- '--station' <<<"$help" || fail "velkora-flash --help: $help"
# Its version names the firmware and the dfu-util it runs, without a device or a display.
version=$(env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$scratch" timeout 20 \
    "$scratch/usr/bin/velkora-flash" --version) || fail "velkora-flash --version did not exit 0"
grep -q '^velkora-flash ' <<<"$version" && grep -q '^firmware .*SHA-256 ' <<<"$version" \
    && grep -q '^dfu-util [0-9]' <<<"$version" || fail "velkora-flash --version: $version"
TMPDIR="$scratch" timeout -s TERM 20 "$scratch/usr/bin/velkora-flash" -s -v --timeout 1 \
    >/dev/null 2>"$scratch/flash.log" || true
grep -qF 'Start  "/usr/share/velkora-upgrade/simulator/dfu-util_simulator.sh"' "$scratch/flash.log" \
    || fail "velkora-flash does not run the installed simulator: $(cat "$scratch/flash.log")"

echo "check-package: $(basename "$deb") $(stat -c %s "$deb") bytes"
echo "check-package: Depends: $depends"
echo "check-package: ok"
