#!/usr/bin/env python3
"""One CTest run over two build trees, with the second built inside it.

  scripts/ctest-trees.py write RUN_DIR FIRST SECOND --jobs N [--labels A;B] [--phases FILE]
  scripts/ctest-trees.py reset FIRST SECOND     forget both trees' test process records
  scripts/ctest-trees.py check FIRST SECOND     fail naming any process a test left running

`write` makes RUN_DIR/CTestTestfile.cmake, so that `ctest` in RUN_DIR
schedules the tests of both trees together: PROCESSORS and RUN_SERIAL then
hold across both, and the cores the first tree's tests leave idle (most of
them wait on their own X server, peers and players) build the second tree
meanwhile. That build is itself a test, "build_sanitizer_tree", run at the
lowest CPU priority and scheduled first; every test of the second tree
requires it (fixture "sanitizer_tree"), so a failed build fails the run and
no test runs on a stale tree. FIRST and SECOND are configured build trees
(the second need not be built).

The two trees have tests of the same names, and CTest resolves fixture
dependencies by name, so each tree's own bookends (forgetting and then
checking the processes its tests started) cannot order themselves against
their own tree's tests in one run: they are disabled there, and `reset`
before the run and `check` after it do their work for both trees.

--labels, when given, runs of the second tree only the tests carrying one of
those labels (and the fuzz pass and the hygiene tests); the others are listed
as disabled, so the output says what was left out.
"""
import argparse
import json
import os
import subprocess
import sys

ALWAYS = {"fuzz", "hygiene"}
HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(os.path.dirname(HERE), "tests", "support", "check_test_processes.py")


def cmake_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") + '"'


def cmake_list(items):
    return cmake_string(";".join(items)).replace("\\;", ";")


def tests_of(tree):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, check=True,
                         capture_output=True, text=True).stdout
    tests = []
    for test in json.loads(out).get("tests", []):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        tests.append((test["name"], props))
    return tests


def is_bookend(props):
    return bool(props.get("FIXTURES_SETUP") or props.get("FIXTURES_CLEANUP"))


def write(args):
    first = os.path.abspath(args.first)
    second = os.path.abspath(args.second)
    wanted = {label for label in args.labels.split(";") if label}

    build = ["nice", "-n", "19", "cmake", "--build", second, "-j", str(args.jobs)]
    if args.phases:
        # Marks the end of the sanitizer build in the CI phase table.
        build = ["sh", "-c", " ".join(f"'{a}'" for a in build) + " && " + " ".join(
            ["python3", os.path.join(HERE, "ci-phases.py"), "mark", args.phases, "sanitizer-build-done"])]

    lines = [
        "# Written by scripts/ctest-trees.py: both trees under one scheduler.",
        f"add_test(build_sanitizer_tree {' '.join(cmake_string(a) for a in build)})",
        "set_tests_properties(build_sanitizer_tree PROPERTIES FIXTURES_SETUP sanitizer_tree"
        " COST 1000000000 TIMEOUT 10800 LABELS build)",
        # The second tree first, its properties set while its tests are the
        # only ones with their names (set_tests_properties goes by name).
        f"subdirs({cmake_string(second)})",
    ]
    bookends = set()
    disabled = 0
    for name, props in tests_of(second):
        if is_bookend(props):
            bookends.add(name)
            continue
        labels = set(props.get("LABELS", []))
        required = [f for f in props.get("FIXTURES_REQUIRED", []) if f != "test_processes"] + ["sanitizer_tree"]
        settings = f"FIXTURES_REQUIRED {cmake_list(required)}"
        if wanted and not (labels & (wanted | ALWAYS)):
            settings += " DISABLED TRUE"
            disabled += 1
        lines.append(f"set_tests_properties({cmake_string(name)} PROPERTIES {settings})")
    lines.append(f"subdirs({cmake_string(first)})")
    bookends.update(name for name, props in tests_of(first) if is_bookend(props))
    if bookends:
        lines.append(f"set_tests_properties({' '.join(cmake_string(b) for b in sorted(bookends))} "
                     "PROPERTIES DISABLED TRUE)")

    os.makedirs(args.run_dir, exist_ok=True)
    path = os.path.join(args.run_dir, "CTestTestfile.cmake")
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    if wanted:
        print(f"sanitizer tree: only the tests labelled {', '.join(sorted(wanted))} and the fuzz pass run "
              f"({disabled} tests left out, shown as disabled); `make test-asan` runs them all")
    return 0


def processes(mode, trees):
    failed = 0
    for tree in trees:
        folder = os.path.join(os.path.abspath(tree), "test-processes")
        command = [sys.executable, CHECK] + (["--reset"] if mode == "reset" else []) + [folder]
        result = subprocess.run(command, capture_output=True, text=True)
        if mode == "check":
            print(f"[{os.path.basename(os.path.abspath(tree))}] {result.stdout.strip()}")
        if result.returncode != 0:
            failed = 1
            print(result.stderr, end="", file=sys.stderr)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    w = sub.add_parser("write")
    w.add_argument("run_dir")
    w.add_argument("first")
    w.add_argument("second")
    w.add_argument("--jobs", type=int, required=True)
    w.add_argument("--labels", default="")
    w.add_argument("--phases", default="", help="file scripts/ci-phases.py marks the build's end in")
    for mode in ("reset", "check"):
        p = sub.add_parser(mode)
        p.add_argument("trees", nargs="+")
    args = parser.parse_args()
    if args.mode == "write":
        return write(args)
    return processes(args.mode, args.trees)


if __name__ == "__main__":
    sys.exit(main())
