# shellcheck shell=bash
# Sourced by the shell tests of the scripts: one way to check a command and
# to report, and the count of what failed.

failures=0

indent() { sed 's/^/      /'; }

# check WHAT STATUS PATTERN COMMAND...: the command ends with STATUS and its
# output (both streams) matches the extended regular expression PATTERN.
check() {
    local what=$1 expected_status=$2 pattern=$3 status=0 out
    shift 3
    out=$("$@" 2>&1) || status=$?
    if [ "$status" = "$expected_status" ] && grep -qE -- "$pattern" <<< "$out"; then
        echo "ok    $what"
    else
        echo "FAIL  $what (exit $status, wanted $expected_status and /$pattern/):"
        indent <<< "$out"
        failures=$((failures + 1))
    fi
}

# Like check, but the output must not match the pattern.
check_not() {
    local what=$1 expected_status=$2 pattern=$3 status=0 out
    shift 3
    out=$("$@" 2>&1) || status=$?
    if [ "$status" = "$expected_status" ] && ! grep -qE -- "$pattern" <<< "$out"; then
        echo "ok    $what"
    else
        echo "FAIL  $what (exit $status, wanted $expected_status and no /$pattern/):"
        indent <<< "$out"
        failures=$((failures + 1))
    fi
}

# The last line of a test: exits non-zero when anything failed.
finish() {
    [ "$failures" = 0 ] || { echo "$1: $failures failed"; exit 1; }
    echo "$1: all passed"
}
