#!/usr/bin/env python3
"""Where a build's time went: step-minutes of compiling and linking, per
folder and per tree, the product and the tests apart.

Reads ninja's own log (.ninja_log) of one or more build folders. Each step's
time is its wall time from start to end as ninja logged it, which is its CPU
time when the build ran no more jobs than there were free cores (a cold
build with -j N on N idle cores); on a loaded machine it is an upper bound.
Only the latest run of each output counts, so a tree built in several goes
is counted once. A step that ccache answered counts what the answer took.

  scripts/build-times.py build build-asan             table per tree and folder
  scripts/build-times.py --files 20 build             also the 20 costliest files
  scripts/build-times.py --json build > before.json   kept for a later build
  scripts/build-times.py --before before.json build   beside the earlier figures

Kinds: "compile" (objects and precompiled headers), "link" (programs and
libraries), "other" (moc, rcc, code generation, copies). Sides: "tests" are
tests/, bench/ and fuzz/; everything else is "product".
"""
import argparse
import json
import os
import sys

TEST_ROOTS = ("tests", "bench", "fuzz")


def read_ninja_log(path):
    """Latest (start, end) in ms of every output the log names."""
    steps = {}
    with open(path, encoding="utf-8", errors="replace") as log:
        header = log.readline()
        if not header.startswith("# ninja log"):
            raise SystemExit(f"{path}: not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, _mtime, output = fields[0], fields[1], fields[2], fields[3]
            try:
                steps[output] = (int(start), int(end))
            except ValueError:
                continue
    return steps


def kind_of(output):
    name = os.path.basename(output)
    if name.endswith((".o", ".obj")) or ".gch" in name or name.endswith(".pch"):
        return "compile"
    if "_autogen" in output or name.endswith((".moc", ".cxx", ".h", ".hpp", ".qrc", ".stamp")) \
            or "CMakeFiles" in output and not name.endswith(".o") or name in ("timestamp",):
        return "other"
    if name.endswith((".a", ".so")) or "." not in name or name.endswith(".tmp"):
        return "link"
    return "other"


def folder_of(output, build_root):
    """The source folder an output belongs to: the part before CMakeFiles/,
    or the output's own folder."""
    if output.startswith("/"):
        output = os.path.relpath(output, build_root)
    parts = output.split("/")
    if "CMakeFiles" in parts:
        parts = parts[:parts.index("CMakeFiles")]
    else:
        parts = parts[:-1]
    # Autogen and moc folders sit inside the folder of their target.
    parts = [p for p in parts if not p.endswith(("_autogen", "_moc"))]
    return "/".join(parts) or "."


def side_of(folder):
    return "tests" if folder.split("/")[0] in TEST_ROOTS else "product"


def summarise(build_dir):
    log = os.path.join(build_dir, ".ninja_log")
    if not os.path.exists(log):
        raise SystemExit(f"{build_dir}: no .ninja_log (not built with ninja yet?)")
    steps = read_ninja_log(log)
    folders = {}
    files = []
    totals = {}
    wall = (min((s for s, _ in steps.values()), default=0), max((e for _, e in steps.values()), default=0))
    for output, (start, end) in steps.items():
        minutes = (end - start) / 60000.0
        kind = kind_of(output)
        folder = folder_of(output, os.path.abspath(build_dir))
        side = side_of(folder)
        entry = folders.setdefault(folder, {"side": side, "compile": 0.0, "link": 0.0, "other": 0.0, "files": 0})
        entry[kind] += minutes
        if kind == "compile":
            entry["files"] += 1
            files.append((minutes, output))
        key = f"{side}:{kind}"
        totals[key] = totals.get(key, 0.0) + minutes
        totals[f"{side}:files"] = totals.get(f"{side}:files", 0) + (1 if kind == "compile" else 0)
    files.sort(reverse=True)
    return {"tree": os.path.basename(os.path.abspath(build_dir)), "folders": folders, "totals": totals,
            "wall_minutes": (wall[1] - wall[0]) / 60000.0, "steps": len(steps),
            "files": [[round(m, 3), o] for m, o in files[:200]]}


def fmt(value):
    return f"{value:7.1f}"


def print_tree(summary, before, top_files):
    print(f"== {summary['tree']}: {summary['steps']} steps, {summary['wall_minutes']:.1f} min from the first "
          f"step to the last ==")
    old = {}
    if before:
        old = next((t for t in before if t["tree"] == summary["tree"]), None) or {}
    print(f"{'folder':34} {'side':7} {'files':>5} {'compile':>7} {'link':>7} {'other':>7} {'total':>7}"
          + ("   before" if old else ""))
    rows = sorted(summary["folders"].items(), key=lambda kv: -(kv[1]["compile"] + kv[1]["link"] + kv[1]["other"]))
    for folder, e in rows:
        total = e["compile"] + e["link"] + e["other"]
        if total < 0.05:
            continue
        line = f"{folder[:34]:34} {e['side']:7} {e['files']:5d} {fmt(e['compile'])} {fmt(e['link'])} " \
               f"{fmt(e['other'])} {fmt(total)}"
        if old:
            o = old.get("folders", {}).get(folder)
            line += "   " + (fmt(o["compile"] + o["link"] + o["other"]) if o else "      -")
        print(line)
    t = summary["totals"]
    print()
    grand = 0.0
    for side in ("product", "tests"):
        c, l, o = t.get(f"{side}:compile", 0.0), t.get(f"{side}:link", 0.0), t.get(f"{side}:other", 0.0)
        n = t.get(f"{side}:files", 0)
        grand += c + l + o
        each = f", {60 * c / n:.1f} s per compiled file" if n else ""
        line = f"{side:8} compile {c:6.1f}  link {l:6.1f}  other {o:6.1f}  total {c + l + o:6.1f} " \
               f"step-minutes ({n} compiled files{each})"
        if old:
            ot = old.get("totals", {})
            ob = ot.get(f"{side}:compile", 0.0) + ot.get(f"{side}:link", 0.0) + ot.get(f"{side}:other", 0.0)
            line += f"; before {ob:.1f}"
        print(line)
    line = f"tree     total {grand:.1f} step-minutes"
    if old:
        ot = old.get("totals", {})
        ob = sum(v for k, v in ot.items() if not k.endswith(":files"))
        if ob > 0:
            line += f"; before {ob:.1f} ({grand / ob:.2f}x)"
    print(line)
    if top_files:
        print(f"\ncostliest {top_files} compiled files:")
        for minutes, output in summary["files"][:top_files]:
            print(f"  {60 * minutes:6.1f} s  {output}")
    print()
    return grand


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="build folders")
    parser.add_argument("--files", type=int, default=0, help="list the N costliest compiled files of each tree")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON (for --before)")
    parser.add_argument("--before", help="a --json output of an earlier build to compare with")
    args = parser.parse_args()
    summaries = [summarise(b) for b in args.builds]
    if args.json:
        json.dump(summaries, sys.stdout, indent=1)
        print()
        return
    before = None
    if args.before:
        with open(args.before, encoding="utf-8") as f:
            before = json.load(f)
    grand = 0.0
    for s in summaries:
        grand += print_tree(s, before, args.files)
    if len(summaries) > 1:
        line = f"all trees: {grand:.1f} step-minutes"
        if before:
            ob = sum(sum(v for k, v in t["totals"].items() if not k.endswith(":files")) for t in before
                     if any(t["tree"] == s["tree"] for s in summaries))
            if ob > 0:
                line += f"; before {ob:.1f} ({grand / ob:.2f}x)"
        print(line)


if __name__ == "__main__":
    main()
