#!/usr/bin/env bash
# Prints, after a failed ctest run, the few lines that say why each failing
# test failed (Qt Test's FAIL! lines with their locations, sanitizer
# summaries, the last lines before a timeout). A long suite's log is cut in
# the middle by the tools that show it; this summary comes last so it is
# always in view. After `make test-both` each test is named with its tree
# (tst_x [build], tst_x@build-asan).
# Usage: scripts/ctest-failures.sh BUILD_DIR (or a LastTest.log file)
if [ -f "${1:-}" ]; then
    log="$1"
else
    log="${1:-build}/Testing/Temporary/LastTest.log"
fi
[ -f "$log" ] || exit 0
echo "---- why the failing tests failed (from $log) ----"
awk '
  function flush(failed) {
    if (failed) {
      for (i = 1; i <= n; ++i) print test ": " kept[i]
      if (n == 0) for (i = 1; i <= t; ++i) print test ": " tail[i]
    }
    n = 0; t = 0; fail_seen = 0
  }
  /^[0-9]+\/[0-9]+ Testing: / { test = $3; n = 0; t = 0; fail_seen = 0; next }
  # A run over two trees (make test-both) names the tree a test ran in.
  /^Directory: / {
    k = split($2, parts, "/")
    if (test !~ /@/) for (i = k; i > 0; --i) if (parts[i] ~ /^build/) { test = test " [" parts[i] "]"; break }
    next
  }
  /^Test Passed\./ { flush(0); next }
  /^Test Failed\./ { flush(1); next }
  {
    line = $0
    if (length(line) > 400) line = substr(line, 1, 400) "..."
    # The compared values and the location follow a failure.
    if (fail_seen && fail_seen < 6 && line ~ /^   /) {
      kept[++n] = line
      fail_seen = (line ~ /^   Loc: /) ? 0 : fail_seen + 1
      next
    }
    fail_seen = 0
    if (line ~ /^FAIL!  :|SUMMARY: [A-Za-z]+Sanitizer|ERROR: [A-Za-z]+Sanitizer|runtime error:|Received a fatal error/) {
      kept[++n] = line
      if (line ~ /^FAIL!/) fail_seen = 1
    }
    # The last lines before a hang or a crash without a report.
    if (t == 12) { for (i = 1; i < 12; ++i) tail[i] = tail[i + 1]; t = 11 }
    tail[++t] = line
  }
' "$log" | head -n 100
