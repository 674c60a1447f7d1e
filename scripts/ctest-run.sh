#!/usr/bin/env bash
# Runs a build folder's tests, then gives the few that failed one more run
# at a low load. Many tests here drive a real program on its own X server,
# sound server and loopback peers, and wait for it with bounds; a suite run
# at twice the cores (and a sanitizer tree beside it) can starve one of them
# past a bound that a user's machine never comes near. A test that fails a
# second time, a few at a time and with the machine otherwise quiet, fails the
# run. One that passes then is still named, with why it failed first, at the
# end of the run (and in Testing/Temporary/LastTestsFailed-full.log) so it
# gets mended; it does not hide a fault that shows every time.
# More than a handful of failures is not load: the run fails without a second
# try, so a broken change costs no extra time. Under CI, whose time is
# limited, the second run ends by CI_DEADLINE (seconds since the epoch), and
# is not begun with less than five minutes left.
#
# Usage: scripts/ctest-run.sh BUILD_DIR JOBS [ctest arguments...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"
jobs="$2"
shift 2
cd "$dir" || exit 1
tmp=Testing/Temporary
rm -f "$tmp/LastTest-full.log" "$tmp/LastTestsFailed-full.log"
ctest --output-on-failure -j "$jobs" "$@" && exit 0
"$root/scripts/ctest-failures.sh" .
failed="$(grep -c . "$tmp/LastTestsFailed.log" 2>/dev/null)"
failed="${failed:-0}"
most="${CTEST_SECOND_RUN_MAX:-6}"
if [ "$failed" -eq 0 ] || [ "$failed" -gt "$most" ]; then
    [ "$failed" -gt "$most" ] && echo "---- $failed tests failed: more than $most, so none runs a second time ----"
    exit 1
fi
limit=()
if [ -n "${CI_DEADLINE:-}" ]; then
    left=$(( CI_DEADLINE - $(date +%s) ))
    if [ "$left" -lt 300 ]; then
        echo "---- $failed tests failed, and CI has $left s left: none runs a second time ----"
        exit 1
    fi
    limit=(timeout "$left")
fi
cp "$tmp/LastTest.log" "$tmp/LastTest-full.log"
cp "$tmp/LastTestsFailed.log" "$tmp/LastTestsFailed-full.log"
echo "---- $failed tests failed under the suite's load; each runs once more, a few at a time ----"
if "${limit[@]}" ctest --output-on-failure -j 4 --rerun-failed "$@"; then
    echo "---- passed only on a second run (a bound too tight under load: to be mended) ----"
    "$root/scripts/ctest-failures.sh" "$tmp/LastTest-full.log" | sed 1d
    exit 0
fi
"$root/scripts/ctest-failures.sh" .
exit 1
