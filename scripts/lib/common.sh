# shellcheck shell=bash disable=SC2034 # the values are for the scripts that source this file
# Sourced by every script under scripts/: the values that several of them
# share, set once, and the one way they announce a stage.
#
#   root            the top of this tree
#   cache           where Qt for mingw and the guest's kernel are kept between
#                   runs; KELVARO_CACHE overrides it
#   clang_version   the clang whose compiler-rt, clang-tidy and clang-format
#                   the checks use (Debian 12's)
#   fuzz_targets    the libFuzzer targets, as fuzz/CMakeLists.txt lists them
#
# A stage is a named part of a script's run, shown as a heading; scripts/test
# runs its stages in order, or one of them alone. A step (scripts/windows-package)
# is one command of a stage, which --dry-run shows instead of running.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cache=${KELVARO_CACHE:-/var/cache/kelvaro}
clang_version=14
mapfile -t fuzz_targets < <(sed -n '/^set(kelvaro_fuzz_targets$/,/^)$/s/^ \+\([a-z0-9_]\+\)$/\1/p' "$root/fuzz/CMakeLists.txt")

stage() { printf '\n== %s\n' "$*"; }

# Prints how many jobs a build runs at once: KELVARO_JOBS, or one for each
# core. Fails, saying so, when KELVARO_JOBS is not a number of jobs.
job_count() {
    local jobs=${KELVARO_JOBS:-$(nproc)}
    if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
        echo "$(basename "$0"): KELVARO_JOBS must be a number of jobs, not '$jobs'" >&2
        return 1
    fi
    echo "$jobs"
}

# Exports SOURCE_DATE_EPOCH, the time that every time stamp a build writes
# takes (reproducible-builds.org's convention): the last commit's, unless it
# is set already. Fails outside a git checkout with nothing set.
export_source_date_epoch() {
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
        if [ -z "$SOURCE_DATE_EPOCH" ]; then
            echo "$(basename "$0"): no commit to take the build's time from: set SOURCE_DATE_EPOCH" >&2
            return 1
        fi
    fi
    [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || { echo "$(basename "$0"): SOURCE_DATE_EPOCH is not a number of seconds" >&2; return 1; }
    export SOURCE_DATE_EPOCH
}
