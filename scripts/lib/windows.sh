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
#   qt_version      the version of Qt for mingw
#   qt              its prefix in the cache, named after its key: a Qt built from
#                   other sources or changes is in another folder, so that the
#                   one this tree needs is there when that folder is
#   qtbase_debian, qtserialport_debian
#                   the Debian source packages Qt is built from, with their versions
#   qt_changes      the project's own changes to Qt, its toolchain file and
#                   configure options (packaging/windows/qt)
#   qt_key_file     the file in a Qt prefix (unpacked, built or in a seed) that
#                   records what it was built from: its key
#   seed_name, seed the seed's file name and its path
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
qt_version=6.4.2
qtbase_debian=qt6-base=6.4.2+dfsg-10
qtserialport_debian=qt6-serialport=6.4.2-2
qt_changes=$root/packaging/windows/qt
qt_key_file=kelvaro-qt-key.txt
seed_name=qt$qt_version-mingw-w64-x86_64.tar.xz
seed=$toolchains/$seed_name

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

# Qt is there to build against (unpacked or built completely: the key file
# is written last, and the prefix moved into place whole).
windows_qt_ready() { [ -f "$qt/$qt_key_file" ]; }

# What Qt for mingw is built from, as the tree has it now: the versions of
# the Qt sources and one checksum over every file of the project's changes
# (names and contents). A prefix or seed whose key file differs was built from
# something else.
qt_key() {
    local changes
    changes=$(cd "$qt_changes" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum)
    printf 'Qt for mingw-w64 x86_64, built by scripts/windows-package\n'
    printf 'qtbase %s\n' "${qtbase_debian#*=}"
    printf 'qtserialport %s\n' "${qtserialport_debian#*=}"
    printf 'changes sha256:%s\n' "${changes%% *}"
}
qt_key_digest=$(qt_key | sha256sum)
qt=$cache/qt6-mingw-$qt_version-${qt_key_digest:0:16}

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
