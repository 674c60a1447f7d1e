#!/usr/bin/env python3
"""scripts/ctest-trees.py on two trees that were each configured once, as
`make test-both` finds them in a fresh clone: one CTest run over both, the
second tree built inside it, whole or narrowed to some labels."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None

PROJECT = r'''
cmake_minimum_required(VERSION 3.20)
project(trees CXX)
file(WRITE "${CMAKE_BINARY_DIR}/.cmake/api/v1/query/codemodel-v2" "")
enable_testing()
foreach(name t_threads t_parsers t_other helper)
    add_executable(${name} main.cpp)
endforeach()
add_test(NAME threaded COMMAND t_threads)
add_test(NAME parser COMMAND t_parsers)
add_test(NAME other COMMAND t_other)
set_tests_properties(threaded PROPERTIES LABELS "threads;unit")
set_tests_properties(parser PROPERTIES LABELS parsers)
set_tests_properties(other PROPERTIES LABELS unit)
'''


def run(cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


class CtestTrees(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ctest-trees-")
        root = self.tmp.name
        self.source = os.path.join(root, "src")
        os.makedirs(self.source)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        with open(os.path.join(self.source, "main.cpp"), "w") as f:
            f.write("int main() { return 0; }\n")
        self.first = os.path.join(root, "first")
        self.second = os.path.join(root, "second")
        self.run_dir = os.path.join(root, "both")
        for tree in (self.first, self.second):
            # Configured once and no more: the file API's query is written
            # but not yet answered.
            out = run(["cmake", "-S", self.source, "-B", tree, "-G", "Ninja"])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertFalse(os.path.isdir(os.path.join(tree, ".cmake", "api", "v1", "reply")))
        out = run(["cmake", "--build", self.first])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def tearDown(self):
        self.tmp.cleanup()

    def write_and_run(self, labels):
        args = [sys.executable, SCRIPT, "write", self.run_dir, self.first, self.second, "--jobs", "2"]
        if labels:
            args += ["--labels", labels]
        out = run(args)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        ctest = run(["ctest", "--output-on-failure"], cwd=self.run_dir)
        return out.stdout, ctest

    def outcome(self, ctest_output, name):
        m = re.search(r"Test\s+#\d+: " + re.escape(name) + r" \.+\**\s*(.*?)\s+[0-9.]+ sec", ctest_output)
        self.assertIsNotNone(m, f"{name} not in:\n{ctest_output}")
        return m.group(1)

    def test_narrowed_to_labels(self):
        said, ctest = self.write_and_run("threads;parsers")
        self.assertIn("only the tests labelled parsers, threads", said)
        self.assertEqual(ctest.returncode, 0, ctest.stdout + ctest.stderr)
        for name, expected in [("build_sanitizer_tree", "Passed"), ("threaded@second", "Passed"),
                               ("parser@second", "Passed"), ("other@second", "Not Run (Disabled)"),
                               ("threaded", "Passed"), ("other", "Passed")]:
            with self.subTest(test=name):
                self.assertEqual(self.outcome(ctest.stdout, name), expected)
        # The left-out test's program is not built; every other program is.
        built = {n for n in ("t_threads", "t_parsers", "t_other", "helper")
                 if os.path.exists(os.path.join(self.second, n))}
        self.assertEqual(built, {"t_threads", "t_parsers", "helper"})

    def test_whole_tree(self):
        said, ctest = self.write_and_run("")
        self.assertNotIn("only the tests labelled", said)
        self.assertEqual(ctest.returncode, 0, ctest.stdout + ctest.stderr)
        for name in ("build_sanitizer_tree", "threaded@second", "parser@second", "other@second"):
            with self.subTest(test=name):
                self.assertEqual(self.outcome(ctest.stdout, name), "Passed")
        self.assertTrue(os.path.exists(os.path.join(self.second, "t_other")))


if __name__ == "__main__":
    if not SCRIPT:
        sys.exit("usage: test_ctest_trees.py path/to/ctest-trees.py")
    unittest.main(verbosity=2)
