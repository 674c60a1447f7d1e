#!/usr/bin/env python3
"""Finds handlers that nothing in the program reaches.

A flow of the controller is there for a user only when something the user
starts leads to its handler: a signal connected to it, or code that calls
it. A handler that only tests call passes every test while the user sees
nothing happen. This check lists

- every slot and every public "on..." handler of the application controller
  (VelmarinthApp),
- every public member function of the parts the controller owns for its
  flows (TakeLayers, SessionReview, the mirror video and audio chains),
- every public slot of the windows and views the controller drives (the
  gui/ and stage/ headers that app/controller/ includes), and every
  operation of the typed view interfaces it drives them through
  (gui/*Interface(s).h),

and fails for each one that no code outside tests/, bench/ and fuzz/
connects or calls, unless EXCEPTIONS below names it with its reason. A use
inside one of the listed handlers counts only once that handler is itself
reached, so a chain that starts nowhere stays unreached. A controller slot
that only forwards to an owned part's member (the entry point tests use) is
reached when that member is.

The C++ is read with a small scanner, not a compiler: comments are dropped,
braces are counted (namespace, class, struct and enum braces do not open
code), and a use of a name is a call or an address taken inside code. The
receiver of a call decides whose member it is: `Class::name`, a variable or
member whose declared type is known (members of every header, locals and
parameters of the file), `this`, or a bare call inside a member function. A
receiver the scanner cannot follow (an expression) counts for every class
with a member of that name, so the check errs towards "reached"; so does a
name in a string literal (QMetaObject::invokeMethod, SLOT()). A call through
a base class counts for the classes derived from it, and a call through a
derived class for the bases that declare the member.

--list prints every handler checked with the first place that reaches it.
"""

import argparse
import os
import re
import sys

# Handlers nothing in the program is meant to reach, each with why. The
# check also fails for an entry that is reached now or names no handler, so
# the list stays as short as it can be.
EXCEPTIONS = {
    "VelmarinthApp::onSettingsApplied":
        "takes the settings dialog's applied record, and no window creates that dialog",
    "VelmarinthApp::onAskSubmitted":
        "the sidebar has no question field: nothing emits askSubmitted",
    "IPhonePipBubble::updateFrame":
        "for the decoder's QImage frameReady, which is never emitted; mirror frames reach the bubble through "
        "updatePicture",
    "LiveOverlayCaptureInterface::composeOnto":
        "the captures burn the overlay's marks through burnPainter, on the capture pool; nothing needs the "
        "in-place form on the GUI thread",
    "StageHomeWidget::setMicLevel": "accepted and ignored: the console has no level meter",
    "StageHomeWidget::setCameraFrame": "accepted and ignored: the console has no camera preview",
    "StageHomeWidget::setRecapQuote": "accepted and ignored: the console shows no quote",
}

SKIP_TOP = {"tests", "bench", "fuzz", "docs", "data", "deps", "resources", "scripts", "service", "cmake"}
CONTROLLER = ("VelmarinthApp", "app/controller/VelmarinthApp.h")
OWNED_PARTS = [
    ("TakeLayers", "app/controller/TakeLayers.h"),
    ("SessionReview", "app/controller/SessionReview.h"),
    ("MirrorVideoChain", "media/MirrorVideoChain.h"),
    ("MirrorAudioChain", "media/MirrorAudioChain.h"),
]
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert", "catch",
            "new", "delete", "throw", "operator", "emit", "Q_EMIT", "const_cast", "static_cast",
            "reinterpret_cast", "dynamic_cast", "qobject_cast"}


def strip_comments(text):
    """Comments become spaces (line breaks kept); literals stay as they are,
    so every position and line number stays true."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            end = i + 1 if not m else (n if end < 0 else end + len(m.group(1)) + 2)
            out.append(text[i:end])
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def blank_literals(text):
    """String and character literals blanked, their quotes kept."""
    text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: m.group(0)[0] + " " * (len(m.group(0)) - 2) + m.group(0)[-1], text)


class Member:
    def __init__(self, cls, name, access, path, line, const):
        self.cls, self.name, self.access, self.path, self.line, self.const = cls, name, access, path, line, const

    @property
    def key(self):
        return (self.cls, self.name)


class Scan:
    """One file: its code with comments and literals blanked, the code depth
    of each position, the classes it declares (bases and member functions)
    and the function bodies at namespace or class scope (start, end, class,
    name)."""

    def __init__(self, rel, text):
        self.rel = rel
        self.raw = strip_comments(text)
        self.code = blank_literals(self.raw)
        self.classes = {}
        self.bodies = []
        self.depth = [0] * (len(self.code) + 1)
        self._newlines = [m.start() for m in re.finditer("\n", self.code)]
        self._scan()

    def line_of(self, pos):
        lo, hi = 0, len(self._newlines)
        while lo < hi:
            mid = (lo + hi) // 2
            if self._newlines[mid] < pos:
                lo = mid + 1
            else:
                hi = mid
        return lo + 1

    def _scan(self):
        code = self.code
        stack = []   # kinds: "ns", "enum", "code", ("class", name)
        access = []  # the current access of each open class body
        depth = 0
        stmt = 0
        for i, c in enumerate(code):
            self.depth[i] = depth
            in_class = bool(stack) and isinstance(stack[-1], tuple)
            if c == "{":
                head = code[stmt:i]
                kind = "code"
                if depth == 0:
                    cm = re.search(r"\b(class|struct|union)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(:[^{;()]*)?$", head)
                    if re.search(r"\bnamespace\b[\w:\s]*$", head) or re.search(r'\bextern\s+"C"\s*$', self.raw[stmt:i]):
                        kind = "ns"
                    elif re.search(r"\benum\b[^;(){}=]*$", head):
                        kind = "enum"
                    elif cm:
                        name = cm.group(2)
                        bases = re.findall(r"(?:^|,)\s*(?:(?:public|protected|private|virtual)\s+)*([\w:]+)",
                                           re.sub(r"<[^{}]*?>", "", (cm.group(3) or ":")[1:]))
                        self.classes.setdefault(name, ([], []))[0].extend(b.split("::")[-1] for b in bases)
                        kind = ("class", name)
                        access.append("private" if cm.group(1) == "class" else "public")
                    elif in_class:
                        member = self._member(stack[-1][1], head, stmt, access)
                        self.bodies.append([i, None, stack[-1][1], member])
                    else:
                        q = re.search(r"\b(\w+)::(~?\w+)\s*\(", head)
                        self.bodies.append([i, None, q.group(1) if q else None, q.group(2) if q else None])
                stack.append(kind)
                if kind == "code":
                    depth += 1
                stmt = i + 1
            elif c == "}":
                if stack:
                    kind = stack.pop()
                    if kind == "code":
                        depth -= 1
                        if depth == 0 and self.bodies and self.bodies[-1][1] is None:
                            self.bodies[-1][1] = i
                    elif isinstance(kind, tuple) and access:
                        access.pop()
                stmt = i + 1
            elif c == ";":
                if in_class and depth == 0:
                    self._member(stack[-1][1], code[stmt:i], stmt, access)
                stmt = i + 1
            elif c == ":" and in_class and depth == 0 and code[i + 1:i + 2] != ":" and code[i - 1:i] != ":":
                m = re.search(r"\b(public|protected|private)(\s+(?:slots|Q_SLOTS))?\s*$|\b(signals|Q_SIGNALS)\s*$",
                              code[stmt:i])
                if m and access:
                    access[-1] = "signals" if m.group(3) else m.group(1) + (" slots" if m.group(2) else "")
                    stmt = i + 1
        self.depth[len(code)] = 0

    def _member(self, cls, stmt, start, access):
        text = stmt.strip()
        if not text or not access or re.match(r"(using|friend|typedef|template|static_assert|Q_\w+)\b", text):
            return None
        m = re.search(r"(~?\b\w+)\s*\(", text)
        if not m or m.group(1).startswith("~") or m.group(1) in KEYWORDS or m.group(1) == cls:
            return None
        if re.search(r"[=(]", text[:m.start()]):
            return None
        pos = start + stmt.find(m.group(1))
        const = bool(re.search(r"\)\s*const\b[^()]*$", text))
        self.classes.setdefault(cls, ([], []))[1].append(Member(cls, m.group(1), access[-1], self.rel,
                                                                self.line_of(pos), const))
        return m.group(1)

    def body_at(self, pos):
        """The function body at namespace or class scope holding pos."""
        for start, end, cls, name in reversed(self.bodies):
            if start < pos and (end is None or pos < end):
                return start, end, cls, name
            if start < pos:
                return None
        return None


# A declaration: a type (a template's arguments count as its types too, so
# smart pointers and wrappers lead to what they hold), then a name.
TYPE_DECL = re.compile(
    r"\b((?:\w+::)+\w+|[A-Z]\w*)\s*(<[^;(){}]*?>)?\s*(?:const\s*)?[*&]*\s*(?:const\s+)?\b([a-z_]\w*)\s*"
    r"(?=[;=,(){\[]|:(?!:)|$)", re.M)
MADE_DECL = re.compile(r"\b(\w+)\s*=\s*(?:new\s+|std::make_unique\s*<|std::make_shared\s*<|qobject_cast\s*<|"
                       r"QPointer\s*<|static_cast\s*<)\s*([\w:]+)")


def declared_types(code):
    types = {}
    for m in TYPE_DECL.finditer(code):
        var = m.group(3)
        if var in KEYWORDS:
            continue
        found = [m.group(1)] + re.findall(r"[A-Za-z_][\w:]*", m.group(2) or "")
        types.setdefault(var, set()).update(t.split("::")[-1] for t in found)
    for m in MADE_DECL.finditer(code):
        types.setdefault(m.group(1), set()).add(m.group(2).split("::")[-1])
    return types


ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?(?:\w+::)*(\w+)\s*;")


def aliases(code):
    return {m.group(1): m.group(2) for m in ALIAS.finditer(code)}


def gather_files(source):
    files = []
    for top in sorted(os.listdir(source)):
        path = os.path.join(source, top)
        if top in SKIP_TOP or top.startswith((".", "build")) or not os.path.isdir(path):
            continue
        for root, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            files.extend(os.path.relpath(os.path.join(root, n), source) for n in sorted(names)
                         if n.endswith((".h", ".cpp")))
    return files


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--list", action="store_true", help="print every handler checked and what reaches it")
    args = ap.parse_args(argv)
    source = os.path.realpath(args.source)

    scans = {}
    for rel in gather_files(source):
        with open(os.path.join(source, rel), encoding="utf-8", errors="replace") as f:
            scans[rel] = Scan(rel, f.read())

    classes = {}  # name -> {"bases": set, "members": set of names}
    for s in scans.values():
        for name, (bases, members) in s.classes.items():
            c = classes.setdefault(name, {"bases": set(), "members": set()})
            c["bases"].update(bases)
            c["members"].update(m.name for m in members)
    derived = {}
    for name, c in classes.items():
        for b in c["bases"]:
            derived.setdefault(b, set()).add(name)

    def family(cls):
        """The class, the classes derived from it and the bases above it."""
        out, todo = set(), [cls]
        while todo:
            k = todo.pop()
            if k not in out:
                out.add(k)
                todo.extend(derived.get(k, ()))
        todo = [cls]
        while todo:
            for b in classes.get(todo.pop(), {}).get("bases", ()):
                if b not in out:
                    out.add(b)
                    todo.append(b)
        return out

    def having(name):
        return {k for k, c in classes.items() if name in c["members"]}

    # What is checked.
    def declared(cls, rel):
        return scans[rel].classes.get(cls, ([], []))[1] if rel in scans else []
    checked = {}
    for m in declared(*CONTROLLER):
        if m.access == "public slots" or (m.access.startswith("public") and re.match(r"on[A-Z]", m.name)):
            checked.setdefault(m.key, m)
    for cls, rel in OWNED_PARTS:
        for m in declared(cls, rel):
            # A const member only reads state: no flow's handler.
            if m.access.startswith("public") and not m.const:
                checked.setdefault(m.key, m)
    driven = sorted({inc for rel, s in scans.items() if rel.startswith("app/controller/")
                     for inc in re.findall(r'#\s*include\s+"((?:gui|stage)/[^"]+\.h)"', s.raw) if inc in scans})
    for rel in driven:
        for cls, (bases, members) in scans[rel].classes.items():
            for m in members:
                interface = rel.endswith(("Interface.h", "Interfaces.h"))
                if m.access == "public slots" or (interface and m.access.startswith("public") and not m.const):
                    checked.setdefault(m.key, m)
    names = {name for _, name in checked}

    member_types = {}
    for rel, s in scans.items():
        if rel.endswith(".h"):
            for var, ts in declared_types(s.code).items():
                member_types.setdefault(var, set()).update(ts)
    member_types.setdefault("m_app", set()).add("VelmarinthApp")
    global_aliases = {}
    for rel, s in scans.items():
        if rel.endswith(".h"):
            global_aliases.update(aliases(s.code))

    # Every use of a checked name: the members it may be, and the function
    # whose body holds it.
    uses = []  # (set of keys, holder key or None, where)
    forwards = {}  # a controller slot -> the owned part's member it only calls
    pattern = re.compile(r"\b(" + "|".join(sorted(map(re.escape, names))) + r")\b")
    for rel, s in scans.items():
        local_types = declared_types(s.code)
        local_aliases = aliases(s.code)
        code = s.code

        def unalias(name):
            return local_aliases.get(name) or global_aliases.get(name) or name

        def receiver_classes(var):
            """The classes a variable's declared type may be; None when no
            declaration of it was found."""
            types = local_types.get(var) or member_types.get(var)
            return set().union(*(family(unalias(t)) for t in types)) if types else None

        for m in pattern.finditer(code):
            name, pos = m.group(1), m.start()
            if s.depth[pos] == 0:
                continue  # a declaration or a definition
            body = s.body_at(pos)
            holder = (body[2], body[3]) if body and body[2] and body[3] else None
            where = f"{rel}:{s.line_of(pos)}"
            before = code[max(0, pos - 300):pos].rstrip()
            q = re.search(r"(\w+)\s*::$", before)
            if q:
                hit = family(unalias(q.group(1)))
            elif not code[m.end():].lstrip().startswith("("):
                continue  # a variable or a word of the same name, not a call
            else:
                r = re.search(r"(\w+)\s*(\(\s*\)|\[[^\]]*\])?\s*(?:->|\.)$", before)
                if r and r.group(1) != "this":
                    known = None if r.group(2) else receiver_classes(r.group(1))
                    if known is None:
                        hit = having(name)
                        where += " (receiver not followed)"
                    else:
                        hit = known & having(name)  # empty: another class's member of that name
                elif before.endswith(("->", ".")) and not r:
                    hit = having(name)
                    where += " (receiver not followed)"
                else:
                    hit = family(holder[0]) if holder else having(name)
            keys = {(k, name) for k in hit}
            uses.append((keys, holder, where))
            # A controller slot whose body is this one call forwards to it.
            if body and holder and holder[0] == CONTROLLER[0] and body[1] is not None:
                text = code[body[0] + 1:body[1]].strip()
                fm = re.fullmatch(r"(?:return\s+)?m_(?:layers|review)\s*->\s*(\w+)\s*\([^;]*\)\s*;", text)
                if fm and fm.group(1) == name:
                    part = {k for k in keys if k[0] in dict(OWNED_PARTS)}
                    if len(part) == 1:
                        forwards[holder] = next(iter(part))
        # Names in string literals: invokeMethod and SLOT() reach them.
        for m in re.finditer(r'"(\w+)(?:\([^"]*\))?"', s.raw):
            if m.group(1) in names and s.depth[m.start()] > 0:
                body = s.body_at(m.start())
                holder = (body[2], body[3]) if body and body[2] and body[3] else None
                uses.append(({(k, m.group(1)) for k in having(m.group(1))}, holder,
                             f"{rel}:{s.line_of(m.start())} (by name)"))

    # A use counts once whatever holds it is reached: code outside the
    # checked handlers, or a checked handler that is reached itself.
    reached = {}
    changed = True
    while changed:
        changed = False
        for keys, holder, where in uses:
            if holder is None or holder not in checked or holder in reached:
                for k in keys:
                    if k not in reached and (holder != k):
                        reached[k] = where
                        changed = True
        for slot, target in forwards.items():
            if target in reached and slot not in reached:
                reached[slot] = f"forwards to {target[0]}::{target[1]}, reached at {reached[target]}"
                changed = True

    unreached = []
    for key, m in checked.items():
        name = f"{m.cls}::{m.name}"
        if args.list:
            print(f"{name:64} {reached.get(key, 'NOT REACHED')}")
        if key not in reached and name not in EXCEPTIONS:
            unreached.append(m)
    stale = [k for k in EXCEPTIONS if tuple(k.split("::")) not in checked or tuple(k.split("::")) in reached]
    for m in unreached:
        print(f"{m.path}:{m.line}: {m.cls}::{m.name} ({m.access}): nothing outside tests/, bench/ and fuzz/ "
              f"connects or calls it")
    for k in stale:
        print(f"exception no longer needed (reached, or no such handler): {k}")
    print(f"{len(checked)} handlers checked, {len(unreached)} unreached, {len(EXCEPTIONS)} listed as exceptions")
    return 1 if unreached or stale else 0


if __name__ == "__main__":
    sys.exit(main())
