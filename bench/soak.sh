#!/usr/bin/env bash
# bench/soak.sh BUILD_DIR [SEED] - the crash test's run made long: 1,000
# receipts posted to dfserve, dfserve killed with SIGKILL at random moments
# and started again on its journal, its printer losing 5 % of its answers
# and its power cut about every 40 commands for 2 s. Not run by CI. Prints
# the crash test's summary line; status 0 when every receipt was printed
# exactly once and no job was lost.
#
# The run's files (journal, printer state, paper, receipts log, each start's
# output) are kept in a folder it names. DFCRASH_KEYS, DFCRASH_LOSE,
# DFCRASH_POWER_CUT, DFCRASH_KILL_MS and DFCRASH_CLIENTS change the run.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: bench/soak.sh BUILD_DIR [SEED]" >&2
    exit 2
fi
build="$(cd "$1" && pwd)"
seed="${2:-1}"
for f in "$build/test_crash" "$build/service/dfserve"; do
    [ -x "$f" ] || { echo "soak: $f is not built (cmake --build $1)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "soak: the run posts with curl" >&2; exit 2; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/dfsoak.XXXXXX")"
echo "soak: seed $seed, files in $dir"
export DFCRASH_KEYS="${DFCRASH_KEYS:-1000}"
export DFCRASH_LOSE="${DFCRASH_LOSE:-0.05}"
export DFCRASH_POWER_CUT="${DFCRASH_POWER_CUT:-40:2000}"
export DFCRASH_SEED="$seed"
export DFCRASH_DIR="$dir"
export DFSERVE="$build/service/dfserve"

status=0
"$build/test_crash" --gtest_filter='Crash.EveryReceiptPrintedOnceThroughKillsAndLostAnswers' --gtest_brief=1 >"$dir/run.log" 2>&1 || status=$?
grep '^crash:' "$dir/run.log" || { cat "$dir/run.log" >&2; echo "soak: no summary" >&2; exit 1; }
if [ "$status" -ne 0 ]; then
    grep -A3 'Failure' "$dir/run.log" >&2 || true
    echo "soak: FAILED (status $status); see $dir" >&2
    exit 1
fi
echo "soak: every receipt printed once"
