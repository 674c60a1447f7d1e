#!/usr/bin/env python3
"""One CTest run over two build trees, with the second built inside it.

Writes RUN_DIR/CTestTestfile.cmake so that `ctest` in RUN_DIR schedules the
tests of both trees together: `PROCESSORS`, `RUN_SERIAL`, fixtures and the
final check that no test left a process running then hold across both, and
the cores the first tree's tests leave idle (most of them wait on their own
X server, peers and players) build the second tree meanwhile. That build is
itself a test, "build_sanitizer_tree", run at the lowest CPU priority and
scheduled first; every test of the second tree requires it (fixture
"sanitizer_tree"), so a failed build fails the run and none of its tests
runs on a stale tree.

  scripts/ctest-trees.py RUN_DIR FIRST SECOND --jobs N [--labels A;B]

FIRST and SECOND are configured build trees (the second need not be built).
--labels, when given, runs of the second tree only the tests carrying one of
those labels (and the fuzz pass and hygiene checks); the others are listed as
disabled, so the output says what was left out.
"""
import argparse
import json
import os
import subprocess
import sys

ALWAYS = {"fuzz", "hygiene"}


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run_dir")
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--jobs", type=int, required=True)
    parser.add_argument("--labels", default="")
    parser.add_argument("--phases", default="", help="file scripts/ci-phases.py marks the build's end in")
    args = parser.parse_args()

    first = os.path.abspath(args.first)
    second = os.path.abspath(args.second)
    here = os.path.dirname(os.path.abspath(__file__))
    wanted = {label for label in args.labels.split(";") if label}

    build = ["nice", "-n", "19", "cmake", "--build", second, "-j", str(args.jobs)]
    if args.phases:
        # Marks the end of the sanitizer build in the CI phase table.
        build = ["sh", "-c", " ".join(f"'{a}'" for a in build) + " && " + " ".join(
            ["python3", os.path.join(here, "ci-phases.py"), "mark", args.phases, "sanitizer-build-done"])]

    lines = [
        "# Written by scripts/ctest-trees.py: both trees under one scheduler.",
        f"add_test(build_sanitizer_tree {' '.join(cmake_string(a) for a in build)})",
        "set_tests_properties(build_sanitizer_tree PROPERTIES FIXTURES_SETUP sanitizer_tree"
        " COST 1000000000 TIMEOUT 10800 LABELS build)",
        # The second tree first: its tests are then the only ones with their
        # names when their properties are set below.
        f"subdirs({cmake_string(second)})",
    ]
    disabled = 0
    for name, props in tests_of(second):
        labels = set(props.get("LABELS", []))
        if props.get("FIXTURES_SETUP") or props.get("FIXTURES_CLEANUP"):
            continue  # the suite's own bookends (forget and check the test processes): no build needed
        required = list(props.get("FIXTURES_REQUIRED", [])) + ["sanitizer_tree"]
        settings = f"FIXTURES_REQUIRED {cmake_list(required)}"
        if wanted and not (labels & (wanted | ALWAYS)):
            settings += " DISABLED TRUE"
            disabled += 1
        lines.append(f"set_tests_properties({cmake_string(name)} PROPERTIES {settings})")
    lines.append(f"subdirs({cmake_string(first)})")

    os.makedirs(args.run_dir, exist_ok=True)
    path = os.path.join(args.run_dir, "CTestTestfile.cmake")
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    if wanted:
        print(f"sanitizer tree: only the tests labelled {', '.join(sorted(wanted))} and the fuzz pass run "
              f"({disabled} tests left out, shown as disabled); `make test-asan` runs them all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
