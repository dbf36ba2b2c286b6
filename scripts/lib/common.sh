# Sourced by every script under scripts/: the values that several of them
# share, set once, and the one way they announce a stage.
#
#   root            the top of this tree
#   cache           where Qt for mingw and the guest's kernel are kept between
#                   runs; KELVARO_CACHE overrides it
#   clang_version   the clang whose compiler-rt, clang-tidy and clang-format
#                   the checks use (Debian 12's)
#   fuzz_targets    the libFuzzer targets (fuzz/CMakeLists.txt builds them)
#
# A stage is a named part of a script's run, shown as a heading; scripts/test
# runs its stages in order, or one of them alone. A step (scripts/windows-package)
# is one command of a stage, which --dry-run shows instead of running.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cache=${KELVARO_CACHE:-/var/cache/kelvaro}
clang_version=14
fuzz_targets=(fuzz_parse_baud_rate fuzz_wifi_message fuzz_config_message fuzz_encode_data_text fuzz_trim)

stage() { printf '\n== %s\n' "$*"; }
