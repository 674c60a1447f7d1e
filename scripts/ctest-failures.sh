#!/usr/bin/env bash
# Prints, after a failed ctest run, the few lines that say why each failing
# test failed (Qt Test's FAIL! lines with their locations, sanitizer
# summaries, timeouts). A long suite's log is cut in the middle by the
# tools that show it; this summary comes last so it is always in view.
# Usage: scripts/ctest-failures.sh BUILD_DIR
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
echo "---- why the failing tests failed (from $log) ----"
awk '
  /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
  /^Test Failed|Test Passed/ { next }
  /FAIL!  :|^   Loc: |SUMMARY: [A-Za-z]+Sanitizer|ERROR: [A-Za-z]+Sanitizer|runtime error:|Subprocess aborted|Timeout|Received a fatal error|Exception/ {
    if (length($0) > 400) $0 = substr($0, 1, 400) "..."
    print test ": " $0
  }
' "$log" | head -n 80
