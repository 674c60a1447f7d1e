#!/usr/bin/env python3
"""Compiler launcher that makes clang's precompiled header the same bytes in
every clone of the project.

clang writes into a precompiled header the folder it was made in, the folder
it was written to, the path of the header it was made from and the -I
folders it was given. Those differ between two clones of one commit, so the
precompiled header differs, and so does the hash the compiler cache takes of
every file compiled with it: a fresh clone (as CI makes) would compile all of
them again. This launcher makes the header in a store outside every clone,
from copies of the build's generated header files kept there under a name
derived from their content and the command, in a fixed working folder and
without the clone's own -I folders (the set holds only the standard library
and Qt, which live outside the clone). The result is copied to where the
build expects it. Two clones of one commit so get the same bytes, and the
second takes it from the store without compiling.

Usage (set as the CXX_COMPILER_LAUNCHER of the target that makes the set):
  relocatable-pch.py --source SRC --build BUILD [--store DIR] -- [launcher...] compiler args...
Commands that do not make a precompiled header are run unchanged.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Entries of the store not used for this long are removed (by any run).
STORE_KEEP_DAYS = 21


def split_args(argv):
    opts = {"--store": None}
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] in ("--source", "--build", "--store") and i + 1 < len(argv):
            opts[argv[i]] = argv[i + 1]
            i += 2
        else:
            sys.exit(f"relocatable-pch: unknown option {argv[i]}")
    return opts, argv[i + 1:]


def default_store():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "velmarinth", "pch")


def under(path, roots):
    path = os.path.abspath(path)
    return any(path == r or path.startswith(r + os.sep) for r in roots)


def compiler_identity(path):
    real = shutil.which(path) or path
    real = os.path.realpath(real)
    st = os.stat(real)
    return f"{real}:{st.st_size}:{int(st.st_mtime)}"


def prune(store):
    cutoff = time.time() - STORE_KEEP_DAYS * 86400
    try:
        entries = os.listdir(store)
    except OSError:
        return
    for name in entries:
        path = os.path.join(store, name)
        try:
            if os.stat(os.path.join(path, "used")).st_mtime < cutoff:
                shutil.rmtree(path, ignore_errors=True)
        except OSError:
            continue


def depfile_paths(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = text.split(":", 1)[1] if ":" in text else ""
    return [p for p in text.replace("\\\n", " ").split() if p != "\\"]


def record_inputs(depfile, manifest):
    """What the set was made from, with each file's size and time: the
    system headers may change under the store (a Qt update), and clang
    refuses a set whose headers changed."""
    lines = []
    for path in depfile_paths(depfile):
        st = os.stat(path)
        lines.append(f"{st.st_size} {st.st_mtime_ns} {path}")
    write_atomically(manifest, ("\n".join(lines) + "\n").encode())


def still_current(entry):
    try:
        with open(os.path.join(entry, "set.pch.files"), encoding="utf-8") as f:
            for line in f:
                size, mtime, path = line.rstrip("\n").split(" ", 2)
                st = os.stat(path)
                if st.st_size != int(size) or st.st_mtime_ns != int(mtime):
                    return False
    except (OSError, ValueError):
        return False
    return True


def write_atomically(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    opts, command = split_args(sys.argv[1:])
    if "-emit-pch" not in command:
        os.execvp(command[0], command)
    source = os.path.realpath(opts["--source"])
    build = os.path.realpath(opts["--build"])
    roots = [source, build, os.path.abspath(opts["--source"]), os.path.abspath(opts["--build"])]
    store = opts["--store"] or default_store()
    cwd = os.getcwd()

    # The compiler is the first argument that is not a launcher (ccache, or
    # cmake -E env ... ccache): the set is made without the cache, which
    # could not tell two stores' commands apart anyway.
    compiler_at = next(i for i, a in enumerate(command) if os.path.basename(a).startswith(("clang", "c++", "g++")))
    compiler, args = command[compiler_at], command[compiler_at + 1:]

    # Find what the command reads and writes.
    output = depfile = None
    inputs = []  # indices of arguments naming generated files inside the build
    kept = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-o":
            output = os.path.join(cwd, args[i + 1])
            i += 2
            continue
        if a == "-MF":
            depfile = os.path.join(cwd, args[i + 1])
            i += 2
            continue
        if a in ("-MT", "-MQ"):
            i += 2
            continue
        if a in ("-MD", "-MMD"):
            i += 1
            continue
        if a.startswith("-I") and under(a[2:] or args[i + 1], roots):
            i += 1 if len(a) > 2 else 2
            continue
        if a in ("-isystem", "-iquote") and under(args[i + 1], roots):
            i += 2
            continue
        kept.append(a)
        i += 1
    if output is None:
        sys.exit("relocatable-pch: no -o in the command")
    for idx, a in enumerate(kept):
        path = os.path.join(cwd, a)
        if not a.startswith("-") and under(path, roots) and os.path.isfile(path):
            inputs.append(idx)

    # The key: the compiler, the command with the clone's files replaced by
    # their content's hash, and what those files hold.
    h = hashlib.sha256()
    h.update(compiler_identity(compiler).encode())
    contents = {}
    for idx in inputs:
        path = os.path.join(cwd, kept[idx])
        with open(path, "rb") as f:
            data = f.read()
        contents[idx] = data
        for line in data.decode(errors="replace").splitlines():
            # The set must not read the clone: its -I folders are dropped.
            if line.startswith("#include") and '"' in line:
                sys.exit(f"relocatable-pch: {path} includes a project header ({line.strip()}); "
                         "the shared set may only hold system headers")
    for idx, a in enumerate(kept):
        h.update(b"\0")
        h.update(hashlib.sha256(contents[idx]).digest() if idx in contents else a.encode())
    key = h.hexdigest()[:32]
    entry = os.path.join(store, key)
    os.makedirs(entry, exist_ok=True)
    made = os.path.join(entry, "set.pch")

    if not os.path.exists(made) or not still_current(entry):
        args = list(kept)
        for idx in inputs:
            name = os.path.basename(args[idx])
            copy = os.path.join(entry, name)
            if not os.path.exists(copy):
                write_atomically(copy, contents[idx])
            args[idx] = copy
        tmp = os.path.join(entry, f".set-{os.getpid()}.pch")
        dep_tmp = tmp + ".d"
        result = subprocess.run([compiler] + args + ["-o", tmp, "-MD", "-MF", dep_tmp], cwd=entry)
        if result.returncode != 0:
            for p in (tmp, dep_tmp):
                if os.path.exists(p):
                    os.remove(p)
            return result.returncode
        record_inputs(dep_tmp, os.path.join(entry, "set.pch.files"))
        os.replace(dep_tmp, os.path.join(entry, "set.pch.d"))
        os.replace(tmp, made)

    os.makedirs(os.path.dirname(output), exist_ok=True)
    shutil.copyfile(made, output + ".tmp")
    os.replace(output + ".tmp", output)
    if depfile:
        # Ninja needs the rule's output named first; the dependencies are the
        # system headers the set read (and the store's copies of the build's
        # generated files, which stand for them).
        with open(os.path.join(entry, "set.pch.d"), encoding="utf-8") as f:
            text = f.read()
        deps = text.split(":", 1)[1] if ":" in text else ""
        with open(depfile, "w", encoding="utf-8") as f:
            f.write(os.path.relpath(output, cwd) + ":" + deps)
    with open(os.path.join(entry, "used"), "w", encoding="utf-8") as f:
        f.write(time.strftime("%Y-%m-%d\n"))
    prune(store)
    return 0


if __name__ == "__main__":
    sys.exit(main())
