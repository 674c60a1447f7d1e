#!/usr/bin/env python3
"""One CTest run over two build trees, with the second built inside it.

  scripts/ctest-trees.py write RUN_DIR FIRST SECOND --jobs N [--labels A;B] [--phases FILE]

Makes RUN_DIR/CTestTestfile.cmake, so that `ctest` in RUN_DIR schedules the
tests of both trees together: PROCESSORS, RUN_SERIAL and the fixtures (the
check that no test left a process running comes after every test of both)
then hold across both, and the cores the first tree's tests leave idle (most
of them wait on their own X server, peers and players) build the second tree
meanwhile. That build is itself a test, "build_sanitizer_tree", run at the
lowest CPU priority and scheduled first; every test of the second tree
requires it (fixture "sanitizer_tree"), so a failed build fails the run and
no test runs on a stale tree. FIRST and SECOND are configured build trees
(the second need not be built).

The second tree's tests are named NAME@SECOND (e.g. tst_x@build-asan): CTest
applies test properties by name across a whole run, so the two trees' tests
need names of their own (see copy_renamed). Each keeps its tree's folder as
its working directory.

--labels, when given, runs of the second tree only the tests carrying one of
those labels (and the fuzz pass and the hygiene tests); the others are listed
as disabled, so the output says what was left out.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

ALWAYS = {"fuzz", "hygiene"}
HERE = os.path.dirname(os.path.abspath(__file__))


def cmake_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") + '"'


def cmake_list(items):
    return cmake_string(";".join(items)).replace("\\;", ";")


def tests_of(tree):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, check=True,
                         capture_output=True, text=True).stdout
    # CTest names a test's command only once its program exists: in a tree
    # not yet built (a fresh clone's sanitizer tree) the commands come from
    # the test files themselves.
    written = commands_written(tree)
    tests = []
    for test in json.loads(out).get("tests", []):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        props["_command"] = test.get("command") or written.get(test["name"], [])
        tests.append((test["name"], props))
    return tests


QUOTED = re.compile(r'\s*"((?:[^"\\]|\\.)*)"')


def test_file(folder):
    """The folder's CTestTestfile.cmake as (kind, match, line) for each line,
    kind "add", "props", "subdir" or None; None when the folder has no such
    file (CTest skips it then)."""
    source = os.path.join(folder, "CTestTestfile.cmake")
    if not os.path.exists(source):
        return None
    entries = []
    with open(source, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            kind, match = None, None
            for name, pattern in (("add", ADD_TEST), ("props", SET_PROPS), ("subdir", SUBDIRS)):
                match = pattern.match(line)
                if match:
                    kind = name
                    break
            entries.append((kind, match, line))
    return entries


def sub_folder(folder, match):
    sub = match.group(1)
    return sub if os.path.isabs(sub) else os.path.join(folder, sub)


def commands_written(tree):
    """Each test's program as the tree's CTestTestfile.cmake files give it
    (the first argument of its add_test), by test name."""
    commands = {}

    def walk(folder):
        for kind, m, _ in test_file(folder) or []:
            if kind == "add":
                program = QUOTED.match(m.group(2))
                if program:
                    commands[m.group(1)] = [re.sub(r"\\(.)", r"\1", program.group(1))]
            elif kind == "subdir":
                walk(sub_folder(folder, m))

    walk(tree)
    return commands


def executables_of(tree):
    """Every executable and loadable module the tree builds, by target name
    (CMake's file API, which the top-level CMakeLists.txt asks for)."""
    api = os.path.join(tree, ".cmake", "api", "v1")
    reply = os.path.join(api, "reply")
    if not os.path.isdir(reply):
        # CMake reads the file API's queries before it configures, so the
        # query the top-level CMakeLists.txt writes is answered only from a
        # tree's second configure on: a fresh clone's sanitizer tree, just
        # configured once, has none. Ask, and configure it again.
        os.makedirs(os.path.join(api, "query"), exist_ok=True)
        open(os.path.join(api, "query", "codemodel-v2"), "a").close()
        subprocess.run(["cmake", tree], check=True, stdout=subprocess.DEVNULL)
    index = sorted(f for f in os.listdir(reply) if f.startswith("index-"))[-1]
    with open(os.path.join(reply, index), encoding="utf-8") as f:
        objects = json.load(f)["objects"]
    model_file = next(o["jsonFile"] for o in objects if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file), encoding="utf-8") as f:
        model = json.load(f)
    names = set()
    for config in model["configurations"]:
        for target in config["targets"]:
            with open(os.path.join(reply, target["jsonFile"]), encoding="utf-8") as f:
                kind = json.load(f)["type"]
            if kind in ("EXECUTABLE", "MODULE_LIBRARY", "SHARED_LIBRARY"):
                names.add(target["name"])
    return names


def program_of(tree, command):
    """The target a test runs, when it is one of the tree's own programs."""
    if not command:
        return None
    path = os.path.abspath(command[0])
    if not path.startswith(os.path.abspath(tree) + os.sep):
        return None
    return os.path.basename(path)


def is_bookend(props):
    return bool(props.get("FIXTURES_SETUP") or props.get("FIXTURES_CLEANUP"))


ADD_TEST = re.compile(r"^add_test\(\[=\[(.*?)\]=\](.*)$")
SET_PROPS = re.compile(r"^set_tests_properties\(\[=\[(.*?)\]=\](.*)$")
SUBDIRS = re.compile(r'^subdirs\("(.*)"\)$')


def copy_renamed(tree, run_dir, suffix):
    """Copies the tree's CTest files under run_dir with every test renamed
    NAME@SUFFIX, each keeping the tree's folder as its working directory.
    CTest keeps one list of tests for a run, and set_tests_properties goes
    by name over all of it, appending to list properties: with the same
    names in both trees, the tree read second would add its environment,
    fixtures and time-outs to the first tree's tests."""
    names = []

    def walk(folder, out_folder):
        os.makedirs(out_folder, exist_ok=True)
        lines = []
        for kind, m, line in test_file(folder):
            if kind == "add":
                name = f"{m.group(1)}@{suffix}"
                names.append(name)
                lines.append(f"add_test([=[{name}]=]{m.group(2)}")
                lines.append(f"set_tests_properties([=[{name}]=] PROPERTIES WORKING_DIRECTORY {cmake_string(folder)})")
            elif kind == "props":
                lines.append(f"set_tests_properties([=[{m.group(1)}@{suffix}]=]{m.group(2)}")
            elif kind == "subdir":
                sub = sub_folder(folder, m)
                sub_out = os.path.join(out_folder, os.path.relpath(sub, folder))
                if os.path.exists(os.path.join(sub, "CTestTestfile.cmake")):  # as CTest skips it
                    walk(sub, sub_out)
                    lines.append(f"subdirs({cmake_string(sub_out)})")
            else:
                lines.append(line)
        with open(os.path.join(out_folder, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    out = os.path.join(run_dir, suffix)
    shutil.rmtree(out, ignore_errors=True)
    walk(tree, out)
    return out, names


def write(args):
    first = os.path.abspath(args.first)
    second = os.path.abspath(args.second)
    run_dir = os.path.abspath(args.run_dir)
    wanted = {label for label in args.labels.split(";") if label}
    suffix = os.path.basename(second)

    tests = tests_of(second)
    build = ["nice", "-n", "19", "cmake", "--build", second, "-j", str(args.jobs)]
    if wanted:
        # Only what the tests that run need: their programs, and every
        # program of the tree that is not a test (the program itself and
        # the helpers tests start), but none of the left-out test programs.
        run_programs, left_out = set(), set()
        for name, props in tests:
            program = program_of(second, props["_command"])
            if program is None:
                continue
            labels = set(props.get("LABELS", []))
            if is_bookend(props) or labels & (wanted | ALWAYS):
                run_programs.add(program)
            else:
                left_out.add(program)
        targets = sorted((executables_of(second) - left_out) | run_programs)
        build += ["--target"] + targets
    if args.phases:
        # Marks the end of the sanitizer build in the CI phase table.
        build = ["sh", "-c", " ".join(f"'{a}'" for a in build) + " && " + " ".join(
            ["python3", os.path.join(HERE, "ci-phases.py"), "mark", args.phases, "sanitizer-build-done"])]

    copy, _ = copy_renamed(second, run_dir, suffix)
    lines = [
        "# Written by scripts/ctest-trees.py: both trees under one scheduler.",
        f"add_test(build_sanitizer_tree {' '.join(cmake_string(a) for a in build)})",
        "set_tests_properties(build_sanitizer_tree PROPERTIES FIXTURES_SETUP sanitizer_tree"
        " COST 1000000000 TIMEOUT 10800 LABELS build)",
        f"subdirs({cmake_string(copy)})",
        f"subdirs({cmake_string(first)})",
    ]
    disabled = 0
    for name, props in tests:
        if is_bookend(props):
            continue  # the suite's bookends (forget, then check the test processes): no build needed
        labels = set(props.get("LABELS", []))
        # List properties are appended to.
        settings = "FIXTURES_REQUIRED sanitizer_tree"
        if wanted and not (labels & (wanted | ALWAYS)):
            settings += " DISABLED TRUE"
            disabled += 1
        lines.append(f"set_tests_properties({cmake_string(name + '@' + suffix)} PROPERTIES {settings})")

    os.makedirs(run_dir, exist_ok=True)
    path = os.path.join(run_dir, "CTestTestfile.cmake")
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    if wanted:
        print(f"sanitizer tree: only the tests labelled {', '.join(sorted(wanted))} and the fuzz pass run "
              f"({disabled} tests left out, shown as disabled); `make test-asan` runs them all")
    return 0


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
    args = parser.parse_args()
    return write(args)


if __name__ == "__main__":
    sys.exit(main())
