#!/usr/bin/env python3
"""Where a test run's time went: wall and CPU time per test program.

Reads CTest's LastTest.log of one or more build folders (or log files). Wall
time is CTest's own "Test time"; CPU time (user + system, every process the
test started included) is the line the test's private process space prints
as it ends ("velmarinth-test-cpu: ..."), absent for tests that do not run in
one (scripts, fuzz targets).

  scripts/test-times.py build build-asan            table, slowest first
  scripts/test-times.py --sort cpu --top 30 build
  scripts/test-times.py --json build > before.json  kept for a later run
  scripts/test-times.py --before before.json build  with the earlier figures
"""
import argparse
import json
import os
import re
import sys

CPU_LINE = re.compile(r"velmarinth-test-cpu: user ([0-9.]+) s, system ([0-9.]+) s")
START = re.compile(r"^\d+/\d+ Test: (\S+)")
TIME = re.compile(r"^Test time =\s+([0-9.]+) sec")
DIRECTORY = re.compile(r"^Directory: (.*)$")


def tree_of(directory, fallback):
    parts = [p for p in directory.split(os.sep) if p]
    for part in reversed(parts):
        if part.startswith("build"):
            return part
    return fallback


def read_log(path):
    """Yields one record per test in a LastTest.log."""
    fallback = os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(path)))))
    record = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            match = START.match(line)
            if match:
                record = {"test": match.group(1), "tree": fallback, "wall": None, "cpu": None,
                          "status": "?"}
                continue
            if record is None:
                continue
            match = DIRECTORY.match(line)
            if match:
                record["tree"] = tree_of(match.group(1), fallback)
                continue
            match = CPU_LINE.search(line)
            if match:
                record["cpu"] = (record["cpu"] or 0.0) + float(match.group(1)) + float(match.group(2))
                continue
            match = TIME.match(line)
            if match:
                record["wall"] = float(match.group(1))
                continue
            if line.startswith("Test Passed.") or line.startswith("Test Failed") or line.startswith("Test Not Run"):
                record["status"] = line.split(".")[0].replace("Test ", "").lower()
                yield record
                record = None


def log_path(argument):
    if os.path.isdir(argument):
        return os.path.join(argument, "Testing", "Temporary", "LastTest.log")
    return argument


def seconds(value):
    return "-" if value is None else f"{value:8.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("logs", nargs="+", help="build folders or LastTest.log files")
    parser.add_argument("--sort", choices=("wall", "cpu", "name"), default="wall")
    parser.add_argument("--top", type=int, default=0, help="only the first N tests")
    parser.add_argument("--json", action="store_true", help="print the records as JSON")
    parser.add_argument("--before", help="JSON of an earlier run (--json) to compare with")
    args = parser.parse_args()

    records = []
    for argument in args.logs:
        path = log_path(argument)
        if not os.path.exists(path):
            print(f"test-times: no test log at {path}", file=sys.stderr)
            return 2
        records.extend(read_log(path))
    if args.json:
        json.dump(records, sys.stdout, indent=1)
        print()
        return 0

    before = {}
    if args.before:
        with open(args.before, encoding="utf-8") as f:
            before = {(r["tree"], r["test"]): r for r in json.load(f)}

    key = {"wall": lambda r: -(r["wall"] or 0), "cpu": lambda r: -(r["cpu"] or 0),
           "name": lambda r: (r["tree"], r["test"])}[args.sort]
    ordered = sorted(records, key=key)
    shown = ordered[:args.top] if args.top > 0 else ordered

    header = f"{'tree':<12} {'test':<44} {'wall s':>8} {'cpu s':>8} {'cpu/wall':>8}"
    if before:
        header += f" {'wall was':>8} {'cpu was':>8}"
    print(header)
    for r in shown:
        ratio = f"{r['cpu'] / r['wall']:8.2f}" if r["cpu"] is not None and r["wall"] else "       -"
        line = f"{r['tree']:<12} {r['test']:<44} {seconds(r['wall'])} {seconds(r['cpu'])} {ratio}"
        if before:
            old = before.get((r["tree"], r["test"]), {})
            line += f" {seconds(old.get('wall'))} {seconds(old.get('cpu'))}"
        if r["status"] != "passed":
            line += f"  [{r['status']}]"
        print(line)

    print()
    for tree in sorted({r["tree"] for r in records}):
        mine = [r for r in records if r["tree"] == tree]
        wall = sum(r["wall"] or 0 for r in mine)
        cpu = sum(r["cpu"] or 0 for r in mine)
        measured = sum(1 for r in mine if r["cpu"] is not None)
        line = (f"{tree}: {len(mine)} tests, {wall / 60:.1f} test-minutes of wall time, "
                f"{cpu / 60:.1f} CPU-minutes ({measured} tests measured)")
        if before:
            old = [v for (t, _), v in before.items() if t == tree]
            if old:
                line += (f"; before: {sum(v['wall'] or 0 for v in old) / 60:.1f} test-minutes, "
                         f"{sum(v['cpu'] or 0 for v in old) / 60:.1f} CPU-minutes")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
