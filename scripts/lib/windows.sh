# shellcheck shell=bash disable=SC2034 # the values are for the scripts that source this file
# Sourced by the scripts that build, test or check the Windows version
# (scripts/windows-package, scripts/windows-test, scripts/tidy, scripts/test):
# where Qt for mingw, its sources and the cross-compiler's files are, and what
# they are called, set once. Packages come from scripts/install-deps.
#
#   toolchains      the seed's folder: shared/toolchains beside this tree, or
#                   beside the folder of its worktree; KELVARO_TOOLCHAINS overrides it
#   qt_sources      the folder that supplies a Qt source tarball Debian's archive
#                   lacks; KELVARO_QT_SOURCES overrides it, by default the seed's folder
#   qt              Qt for mingw's prefix in the cache, named after its key
#                   (scripts/lib/qt_toolchain.py: what it is built from, the
#                   seed's name): a Qt built from other sources or changes is in
#                   another folder, so that the one this tree needs is there
#                   when that folder is
#   mingw_triple    the target of the cross-compiler (the -posix thread model)
#   mingw_sysroot   its headers and libraries, libwinpthread-1.dll among them
#   mingw_gcc       its GCC's folder: libstdc++ headers, libstdc++-6.dll, libgcc_s_seh-1.dll
#   windows_build   the cross-build folder

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck source=tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"

toolchains=${KELVARO_TOOLCHAINS:-}
if [ -z "$toolchains" ]; then
    toolchains=$root/../shared/toolchains
    [ -d "$toolchains" ] || [ ! -d "$root/../../shared/toolchains" ] || toolchains=$root/../../shared/toolchains
fi
toolchains=$(realpath -m -- "$toolchains")
qt_sources=$(realpath -m -- "${KELVARO_QT_SOURCES:-$toolchains}")

mingw_triple=x86_64-w64-mingw32
mingw_sysroot=/usr/$mingw_triple
mingw_gcc=/usr/lib/gcc/$mingw_triple/12-posix

windows_build=$root/build-windows

# The project's version as CMake configured it in the build folder $1; fails
# when there is none, so that nothing is named after a missing version.
project_version() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null) || true
    [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || return 1
    printf '%s\n' "$version"
}

# Without python3 (a fresh machine, before scripts/install-deps) there is no prefix yet.
qt=$(python3 "$root/scripts/lib/qt_toolchain.py" --cache "$cache" prefix 2>/dev/null) || qt=$cache/qt6-mingw-unknown

# Qt is there to build against (unpacked or built completely: the key file
# is written last, and the prefix moved into place whole).
windows_qt_ready() { python3 "$root/scripts/lib/qt_toolchain.py" --cache "$cache" ready 2>/dev/null; }

# A path of this machine's as Wine names it (its Z: drive).
windows_path() {
    local path=Z:$1
    printf '%s' "${path//\//\\}"
}

# Stops, naming the caller $1, when a serial device of this machine's is in
# reach: whatever runs Wine itself must be inside scripts/wine-sandbox, where
# each is covered with /dev/null.
wine_refuse_reachable_devices() {
    local null device
    null=$(stat -c %t:%T /dev/null)
    for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
        [ ! -e "$device" ] || [ "$(stat -L -c %t:%T "$device")" = "$null" ] ||
            { echo "$1: $device is reachable; run through scripts/wine-sandbox" >&2; exit 2; }
    done
}

# Stops when a tool is missing, naming it and the Debian package that brings
# it; each of the arguments after the caller's name is TOOL:PACKAGE.
require_tools() {
    local caller=$1 pair missing=0
    shift
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null && continue
        echo "$caller: ${pair%%:*} is missing (Debian: apt-get install ${pair#*:}; scripts/install-deps --windows brings all)" >&2
        missing=1
    done
    [ $missing = 0 ] || exit 2
}
