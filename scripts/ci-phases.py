#!/usr/bin/env python3
"""Phases of a CI run: how long each took and how many cores stood idle.

  scripts/ci-phases.py mark FILE NAME   records that phase NAME ends now
  scripts/ci-phases.py report FILE      prints the table

A mark stores the time and the idle and busy CPU ticks (/proc/stat) of the
cores this process may run on (its affinity: a run under `taskset -c 0,1`
counts those two). The first mark is the start.
"""
import os
import sys
import time


def cpu_ticks():
    cores = os.sched_getaffinity(0)
    idle = total = 0
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            name, *fields = line.split()
            if not name.startswith("cpu") or name == "cpu":
                continue
            if int(name[3:]) not in cores:
                continue
            values = [int(v) for v in fields]
            idle += values[3] + (values[4] if len(values) > 4 else 0)  # idle + iowait
            total += sum(values[:8])
    return idle, total, len(cores)


def mark(path, name):
    idle, total, cores = cpu_ticks()
    with open(path, "a", encoding="utf-8") as f:
        f.write(f"{name} {time.time():.1f} {idle} {total} {cores}\n")


def report(path):
    if not os.path.exists(path):
        return
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5:
                rows.append((parts[0], float(parts[1]), int(parts[2]), int(parts[3]), int(parts[4])))
    if len(rows) < 2:
        return
    print(f"{'phase':<28} {'minutes':>8} {'idle cores':>11}  (of {rows[0][4]})")
    for before, after in zip(rows, rows[1:]):
        minutes = (after[1] - before[1]) / 60
        ticks = after[3] - before[3]
        idle = (after[2] - before[2]) / ticks * after[4] if ticks > 0 else 0.0
        print(f"{after[0]:<28} {minutes:8.1f} {idle:11.1f}")
    print(f"{'all':<28} {(rows[-1][1] - rows[0][1]) / 60:8.1f}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "mark":
        mark(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
