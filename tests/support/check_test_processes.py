#!/usr/bin/env python3
"""Checks, after the suite, that nothing a test started is still running.

Every test process writes a record file into the folder (see
tests/support/ProcessSpace.h):
  space <pid-namespace inode> <start time of its init>
  process <pid-namespace inode> <pid there> <start time> <what>
A process is left running when it lives in a recorded namespace whose init
is the recorded one, or when it is a recorded process (same namespace, pid
and start time). Start times are in clock ticks since boot, so a pid or a
namespace number used again later is not taken for the old one.

The helpers that fork or are started for a test without a rig to record them
(LibreOffice's soffice.bin, Chromium's zygote and renderers, the fake web
service's node, a keyring's D-Bus daemon and gnome-keyring-daemon, X
servers, window managers and audio servers) are also found by name: one of
them still running whose environment carries this build's
VELMARINTH_BINARY_DIR (CTest gives it to every test, and children inherit
it) was started by a test of this build. Other builds' and other users'
copies of the same programs are left out.

  check_test_processes.py --reset FOLDER   forget the records (suite start)
  check_test_processes.py FOLDER           fail, naming them, when any is left
  check_test_processes.py --grace S FOLDER   the same, waiting S seconds (not
                                           15) for processes going down
"""

import os
import shutil
import sys
import time


def read_records(folder):
    spaces = {}     # (namespace, init start time) -> test
    processes = {}  # (namespace, pid, start time) -> (test, what)
    tests = 0
    for name in sorted(os.listdir(folder)):
        if not os.path.isfile(os.path.join(folder, name)):
            continue
        test = name.rsplit(".", 1)[0]
        tests += 1
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 4)
                if parts[0] == "space" and len(parts) >= 3:
                    spaces[(int(parts[1]), parts[2])] = test
                elif parts[0] == "process" and len(parts) >= 4:
                    what = parts[4] if len(parts) > 4 else "?"
                    processes[(int(parts[1]), int(parts[2]), parts[3])] = (test, what)
    return tests, spaces, processes


def live_processes():
    """(global pid, namespace, pid in that namespace, start time, command line) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            namespace = os.stat(f"/proc/{entry}/ns/pid").st_ino
            inner = int(entry)
            with open(f"/proc/{entry}/status", encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        inner = int(line.split()[-1])
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            start = stat[stat.rindex(b")") + 2:].split()[19].decode()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            if not command:
                with open(f"/proc/{entry}/comm", encoding="utf-8", errors="replace") as f:
                    command = "[" + f.read().strip() + "]"
            yield int(entry), namespace, inner, start, command
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile, or a zombie


# Programs tests start (directly or through a helper) that must end with
# their test, by the name the kernel or their command line gives them.
NAMED_TOOLS = {
    "soffice", "soffice.bin", "oosplash",                      # LibreOffice
    "chromium", "chrome", "chrome_crashpad_handler",          # Chromium
    "node", "nodejs",                                          # the fake web service
    "gnome-keyring-daemon", "dbus-daemon", "dbus-launch",      # keyrings and their buses
    "Xvfb", "Xorg", "openbox", "xcompmgr",                     # X servers and their desktop
    "pulseaudio", "pipewire", "wireplumber", "avahi-daemon",   # audio servers, mDNS
}


def tool_name(pid, command):
    """The named tool a process is, or None."""
    names = set()
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            names.add(f.read().strip())
    except OSError:
        pass
    try:
        names.add(os.path.basename(os.readlink(f"/proc/{pid}/exe")).removesuffix(" (deleted)"))
    except OSError:
        pass
    if command and not command.startswith("["):
        names.add(os.path.basename(command.split(" ", 1)[0]))
    for name in sorted(names):
        if name in NAMED_TOOLS:
            return name
    return None


def started_by_build(pid, build_dir):
    """Whether the process's environment says a test of build_dir started it."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")
    except OSError:
        return False
    wanted = b"VELMARINTH_BINARY_DIR=" + os.fsencode(build_dir)
    return any(entry.rstrip(b"/") == wanted.rstrip(b"/") for entry in environ)


def leftovers(spaces, processes, build_dir=None):
    found = []
    live = list(live_processes())
    inits = {(ns, start) for _, ns, inner, start, _ in live if inner == 1}
    alive_spaces = {key: test for key, test in spaces.items() if key in inits}
    space_of = {ns: test for (ns, _), test in alive_spaces.items()}
    for pid, ns, inner, start, command in live:
        if ns in space_of:
            found.append(f"pid {pid} ({command}), left by {space_of[ns]} in its process namespace")
        elif (ns, inner, start) in processes:
            test, what = processes[(ns, inner, start)]
            found.append(f"pid {pid} ({command}), the {what} started by {test}")
        elif build_dir and pid != os.getpid():
            tool = tool_name(pid, command)
            if tool and started_by_build(pid, build_dir):
                found.append(f"pid {pid} ({command}), a {tool} started by a test of {build_dir}")
    return found


def main(argv):
    if len(argv) == 3 and argv[1] == "--reset":
        shutil.rmtree(argv[2], ignore_errors=True)
        os.makedirs(argv[2], exist_ok=True)
        return 0
    # How long a process may take to go after its test ended; a test of the
    # check itself, which leaves one running on purpose, waits less.
    grace = 15.0
    if len(argv) == 4 and argv[1] == "--grace":
        grace = float(argv[2])
        argv = [argv[0], argv[3]]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = argv[1]
    if not os.path.isdir(folder):
        print(f"no test recorded what it started ({folder} does not exist)")
        return 0
    tests, spaces, processes = read_records(folder)
    # The records live in <build>/test-processes.
    build_dir = os.path.dirname(os.path.abspath(folder))
    # A test that just ended may still be taking its daemons down.
    deadline = time.monotonic() + grace
    found = leftovers(spaces, processes, build_dir)
    while found and time.monotonic() < deadline:
        time.sleep(0.5)
        found = leftovers(spaces, processes, build_dir)
    if found:
        print(f"{len(found)} process(es) started by tests are still running:")
        for line in found:
            print("  " + line)
        return 1
    print(f"no process left running: {tests} test processes recorded {len(spaces)} private process spaces "
          f"and {len(processes)} started daemons, servers and X servers; none of "
          f"{', '.join(sorted(NAMED_TOOLS))} runs for a test of this build")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
