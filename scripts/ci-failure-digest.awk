#!/usr/bin/awk -f
# Two lines per failing test from scripts/ctest-failures.sh: its first
# failure and where it is, or, for a test that ended without one (a crash, a
# timeout), its last two lines. Each line is cut to 220 characters.
BEGIN { FS = ": " }
NR == 1 { next }
{
    if (!($1 in count)) order[++tests] = $1
    lines[$1, ++count[$1]] = substr($0, 1, 220)
    if (!($1 in failAt) && $0 ~ /FAIL!  :|Sanitizer/) failAt[$1] = count[$1]
}
END {
    for (i = 1; i <= tests; ++i) {
        t = order[i]
        first = (t in failAt) ? failAt[t] : count[t] - 1
        if (first < 1) first = 1
        for (j = first; j <= count[t] && j < first + 2; ++j) print lines[t, j]
    }
}
