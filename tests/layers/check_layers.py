#!/usr/bin/env python3
"""Checks that the libraries form layers: no cycle between them, and no file of
a library includes a header of a library it does not link (directly or
through the libraries it links). Reads the build tree's CMake file-API reply
(the configure step asks for it), so it judges the libraries as built.

It also keeps docs/DEVELOPING.md's layer map true: the table between the
layer-map markers gives each library its folder, its level (0 for a library
that links none of the others, else one above the highest it links) and the
libraries it links that it does not already reach through another. --write-map rewrites the table from the build."""

import argparse
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def load_codemodel(source, build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    if not os.path.isdir(reply):
        # The query is written while configuring, which answers it only from
        # the next configure on: configure once more (nothing is rebuilt).
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, stdout=subprocess.DEVNULL)
    index = sorted(f for f in os.listdir(reply) if f.startswith("index-"))[-1]
    with open(os.path.join(reply, index)) as f:
        idx = json.load(f)
    model_file = next(o["jsonFile"] for o in idx["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    targets = {}
    for t in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, t["jsonFile"])) as f:
            targets[t["id"]] = json.load(f)
    return targets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--write-map", action="store_true", help="rewrite the layer map in docs/DEVELOPING.md")
    args = ap.parse_args()
    source = os.path.realpath(args.source)
    targets = load_codemodel(source, args.build)

    libs = {}  # name -> target json
    for t in targets.values():
        if t["type"] == "STATIC_LIBRARY" and t["name"].startswith("velmarinth_"):
            folder = t["paths"]["source"]
            if folder.startswith(("tests", "bench", "fuzz")):
                continue
            libs[t["name"]] = t
    by_id = {t["id"]: t["name"] for t in targets.values()}

    direct = {}
    for name, t in libs.items():
        direct[name] = {by_id[d["id"]] for d in t.get("dependencies", []) if by_id.get(d["id"]) in libs}

    # Which library owns the headers of a folder: the one whose sources live there.
    owner = {}
    for name, t in libs.items():
        for s in t.get("sources", []):
            path = s["path"]
            if os.path.isabs(path) or path.startswith(("build", "..")) or "_autogen" in path:
                continue
            if not path.endswith((".cpp", ".c", ".h")):
                continue
            folder = os.path.dirname(path)
            if owner.get(folder, name) != name:
                print("folder %s holds sources of %s and %s" % (folder, owner[folder], name))
            owner.setdefault(folder, name)

    problems = []

    # No cycle.
    state = {}

    def visit(n, stack):
        if state.get(n) == 1:
            problems.append("cycle: " + " -> ".join(stack[stack.index(n):] + [n]))
            return
        if state.get(n) == 2:
            return
        state[n] = 1
        for m in sorted(direct[n]):
            visit(m, stack + [n])
        state[n] = 2

    for n in sorted(libs):
        visit(n, [])

    def closure(n):
        seen, todo = set(), [n]
        while todo:
            for m in direct[todo.pop()]:
                if m not in seen:
                    seen.add(m)
                    todo.append(m)
        return seen

    reach = {n: closure(n) for n in libs}

    # No include of a library that is not linked.
    checked = 0
    for folder, name in sorted(owner.items()):
        full = os.path.join(source, folder)
        for entry in sorted(os.listdir(full)):
            if not entry.endswith((".cpp", ".h", ".c")):
                continue
            with open(os.path.join(full, entry), encoding="utf-8", errors="replace") as f:
                text = f.read()
            checked += 1
            for inc in INCLUDE.findall(text):
                target_folder = os.path.dirname(inc)
                other = owner.get(target_folder)
                if other is None or other == name or other in reach[name]:
                    continue
                problems.append("%s/%s (%s) includes \"%s\" of %s, which %s does not link"
                                % (folder, entry, name, inc, other, name))

    if not any(p.startswith("cycle") for p in problems):
        problems.extend(check_layer_map(source, libs, direct, args.write_map))

    for n in sorted(libs):
        print("%s -> %s" % (n, ", ".join(sorted(direct[n])) or "(Qt and system libraries only)"))
    print("%d files of %d libraries checked" % (checked, len(libs)))
    for p in problems:
        print("LAYERS: " + p)
    return 1 if problems else 0


MAP_BEGIN = "<!-- layer-map begin -->"
MAP_END = "<!-- layer-map end -->"
MAP_HEAD = ["| Library | Folder | Level | Links |", "| --- | --- | --- | --- |"]
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|")


def levels_of(direct):
    level = {}

    def of(n):
        if n not in level:
            level[n] = 1 + max((of(m) for m in direct[n]), default=-1)
        return level[n]

    for n in direct:
        of(n)
    return level


def map_rows(libs, direct):
    level = levels_of(direct)
    reach = {}

    def closure(n):
        if n not in reach:
            reach[n] = set(direct[n])
            for m in direct[n]:
                reach[n] |= closure(m)
        return reach[n]

    rows = {}
    for n in libs:
        # Only the libraries not already linked through another one it links.
        own = sorted(m for m in direct[n] if not any(m in closure(k) for k in direct[n] if k != m))
        links = ", ".join("`%s`" % m for m in own) or "-"
        rows[n] = "| `%s` | %s | %d | %s |" % (n, libs[n]["paths"]["source"], level[n], links)
    order = sorted(libs, key=lambda n: (level[n], n))
    return rows, order


def check_layer_map(source, libs, direct, write):
    """The map's rows for the libraries this build has must match the build; a
    row of a library this build leaves out (an optional one) is left alone."""
    doc = os.path.join(source, "docs", "DEVELOPING.md")
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find(MAP_BEGIN), text.find(MAP_END)
    if begin < 0 or end < begin:
        return ["docs/DEVELOPING.md has no layer map between %s and %s" % (MAP_BEGIN, MAP_END)]
    rows, order = map_rows(libs, direct)
    written = {}
    for line in text[begin + len(MAP_BEGIN):end].splitlines():
        m = ROW.match(line.strip())
        if m:
            written[m.group(1)] = line.strip()
    if write:
        kept = {n: r for n, r in written.items() if n not in libs}
        body = MAP_HEAD + [rows[n] for n in order] + [kept[n] for n in sorted(kept)]
        text = text[:begin + len(MAP_BEGIN)] + "\n" + "\n".join(body) + "\n" + text[end:]
        with open(doc, "w", encoding="utf-8") as f:
            f.write(text)
        return []
    problems = []
    for n in order:
        if written.get(n) != rows[n]:
            problems.append("docs/DEVELOPING.md's layer map: expected %s, found %s (check_layers.py --write-map "
                            "rewrites it)" % (rows[n], written.get(n, "no row")))
    return problems


if __name__ == "__main__":
    sys.exit(main())
