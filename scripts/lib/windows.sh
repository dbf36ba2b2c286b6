# Sourced by the scripts that build, test or check the Windows version
# (scripts/windows-package, scripts/windows-test, scripts/tidy): where Qt for
# mingw and the cross-compiler's files are, and what they are called, set once.
# Packages come from scripts/install-deps.
#
#   root            the top of this tree
#   toolchains      the seed's folder: shared/toolchains beside this tree, or
#                   beside the folder of its worktree; KELVARO_TOOLCHAINS overrides it
#   cache           where Qt for mingw is unpacked or built; KELVARO_CACHE overrides it
#   qt_version, qt  Qt for mingw and its prefix in the cache
#   seed_name, seed the seed's file name and its path
#   mingw_triple    the target of the cross-compiler (the -posix thread model)
#   mingw_sysroot   its headers and libraries, libwinpthread-1.dll among them
#   mingw_gcc       its GCC's folder: libstdc++ headers, libstdc++-6.dll, libgcc_s_seh-1.dll
#   windows_build   the cross-build folder

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

toolchains=${KELVARO_TOOLCHAINS:-}
if [ -z "$toolchains" ]; then
    toolchains=$root/../shared/toolchains
    [ -d "$toolchains" ] || [ ! -d "$root/../../shared/toolchains" ] || toolchains=$root/../../shared/toolchains
fi
[ ! -d "$toolchains" ] || toolchains=$(cd "$toolchains" && pwd -P)
cache=${KELVARO_CACHE:-/var/cache/kelvaro}
qt_version=6.4.2
qt=$cache/qt6-mingw-$qt_version
seed_name=qt$qt_version-mingw-w64-x86_64.tar.xz
seed=$toolchains/$seed_name

mingw_triple=x86_64-w64-mingw32
mingw_sysroot=/usr/$mingw_triple
mingw_gcc=/usr/lib/gcc/$mingw_triple/12-posix

windows_build=$root/build-windows

stage() { printf '\n== %s\n' "$*"; }

# The project's version as CMake configured it in the build folder $1.
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }

# Qt is there to build against (unpacked or built completely).
windows_qt_ready() { [ -f "$qt/.kelvaro-ready" ]; }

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
