#!/usr/bin/env bash
# Checks that a fresh clone in another folder reuses the compiler cache, as
# CI's clone must: clones HEAD into a temporary folder, builds the g++ tree
# there (with --asan, the sanitizer tree as well) and fails when fewer than
# MIN_HIT_RATE percent of its compilations came from the cache. Run it after
# building the same commit once (`make ci-warm`).
# Usage: scripts/check-ccache-reuse.sh [--asan]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
min="${MIN_HIT_RATE:-95}"
command -v ccache > /dev/null || { echo "check-ccache-reuse: ccache is not installed"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-hardlinks "$here" "$work/clone"
git -C "$work/clone" checkout --quiet "$(git -C "$here" rev-parse HEAD)"
export CCACHE_STATSLOG="$work/stats.log"
jobs="$(nproc)"
make -C "$work/clone" build DEBUG_INFO=lines JOBS="$jobs" > "$work/build.log" 2>&1 \
    || { grep -m 20 -B 2 -A 6 "error:" "$work/build.log" || tail -n 40 "$work/build.log"; exit 1; }
if [ "${1:-}" = "--asan" ]; then
    make -C "$work/clone" ci-warm JOBS="$jobs" > "$work/asan.log" 2>&1 || { grep -m 20 -B 2 -A 6 "error:" "$work/asan.log" || tail -n 40 "$work/asan.log"; exit 1; }
fi
stats="$(ccache --show-log-stats -v 2>/dev/null || ccache --show-log-stats)"
echo "$stats" | grep -Ei "hits|misses" || true
# Hits over cacheable calls, as ccache counts them.
rate="$(echo "$stats" | awk '
    /^ *Hits:/ { hits = $2 }
    /^ *Misses:/ { misses = $2 }
    END { if (hits + misses == 0) print 0; else printf "%.1f", 100 * hits / (hits + misses) }')"
echo "check-ccache-reuse: a fresh clone in another folder took ${rate}% of its compilations from the cache (at least ${min}% expected)"
awk -v r="$rate" -v m="$min" 'BEGIN { exit !(r >= m) }'
