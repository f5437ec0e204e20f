# Sourced by scripts/run and scripts/test: installs the Debian packages each needs (only those
# missing), then configures and builds into build/.
set -euo pipefail

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$repo_dir/build"

# What building and running the tool needs (scripts/run).
run_packages=(cmake ninja-build g++ pkg-config qtbase5-dev qtbase5-dev-tools qtbase5-private-dev
              libfontconfig-dev dfu-util libpq-dev dpkg-dev)
# What the tests add (scripts/test): the emulated bootloader, the package checks, the dfu-util
# releases built from source, the record database, the yield page's browser, and the Windows
# build under Wine with its setup program (tools/sources/ fetches Debian's source packages).
test_packages=("${run_packages[@]}" libusb-1.0-0-dev desktop-file-utils file clang-format
               lintian help2man appstream autoconf automake make pngquant postgresql chromium
               mingw-w64 wine nsis zip osslsigncode openssl xz-utils
               debian-archive-keyring)

# Installs those of the given packages that are missing.
install_missing_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# Arguments before "--" configure; after it, the targets to build (default: everything).
configure_and_build() {
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
    [ $# -eq 0 ] || { shift; targets=("$@"); }
    cmake -S "$repo_dir" -B "$build_dir" -G Ninja ${options[@]+"${options[@]}"}
    cmake --build "$build_dir" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
}

# Fails, naming the files, when a tracked C++ source does not follow .clang-format.
check_formatting() {
    local files
    mapfile -t files < <(git -C "$repo_dir" ls-files '*.cpp' '*.h' | grep -v '^tests/fuzz/corpus/')
    [ ${#files[@]} -gt 0 ] || return 0
    if ! (cd "$repo_dir" && clang-format --dry-run --Werror "${files[@]}" 2> /dev/null); then
        echo "Not formatted (fix with: clang-format -i FILE):"
        (cd "$repo_dir" && clang-format --dry-run "${files[@]}" 2>&1 \
            | grep -oE '^[^: ]+\.(cpp|h):[0-9]+' | cut -d: -f1 | sort -u)
        return 1
    fi
}
