#!/usr/bin/env python3
"""Counts the data members and member functions a class declares, from clang's
syntax tree of its header (implicit members left out; what Q_OBJECT declares
is counted, the same for every version of a class).

    scripts/class-members.py app/controller/VelmarinthApp.h VelmarinthApp [--source DIR]
"""

import argparse
import json
import os
import subprocess
import sys


def qt_flags():
    out = subprocess.run(["pkg-config", "--cflags", "Qt6Widgets", "Qt6Multimedia", "Qt6Concurrent", "Qt6Network"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def find_class(node, name):
    if node.get("kind") == "CXXRecordDecl" and node.get("name") == name and node.get("completeDefinition"):
        return node
    for child in node.get("inner", []):
        found = find_class(child, name)
        if found:
            return found
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("header")
    ap.add_argument("cls")
    ap.add_argument("--source", default=".")
    args = ap.parse_args()
    source = os.path.realpath(args.source)
    tu = '#include "%s"\n' % args.header
    cmd = ["clang++", "-std=c++20", "-fPIC", "-fsyntax-only", "-Xclang", "-ast-dump=json",
           "-Xclang", "-ast-dump-filter=" + args.cls, "-I", source] + qt_flags() + ["-x", "c++", "-"]
    out = subprocess.run(cmd, input=tu, capture_output=True, text=True, cwd=source)
    # The filter prints one JSON document per matching declaration.
    decoder = json.JSONDecoder()
    text, pos, best = out.stdout, 0, None
    while pos < len(text):
        while pos < len(text) and text[pos] not in "{":
            pos += 1
        if pos >= len(text):
            break
        node, pos = decoder.raw_decode(text, pos)
        found = find_class(node, args.cls)
        if found and (best is None or len(found.get("inner", [])) > len(best.get("inner", []))):
            best = found
    if best is None:
        sys.exit("class %s not found (clang: %s)" % (args.cls, out.stderr[-2000:]))
    fields = functions = 0
    for child in best.get("inner", []):
        if child.get("isImplicit"):
            continue
        kind = child.get("kind")
        if kind == "FieldDecl":
            fields += 1
        elif kind in ("CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"):
            functions += 1
        elif kind == "VarDecl":  # static data members
            fields += 1
    print("%s: %d data members, %d member functions" % (args.cls, fields, functions))


if __name__ == "__main__":
    main()
