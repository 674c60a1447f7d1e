#!/usr/bin/env python3
"""A stand-in desktop file manager: owns org.freedesktop.FileManager1 on the
session bus named by DBUS_SESSION_BUS_ADDRESS, writes each ShowItems call
(the URIs, one a line) to the file given, and quits after the first call or
after 60 s."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
</interface></node>"""

record = sys.argv[1]
loop = GLib.MainLoop()
info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def on_call(connection, sender, path, interface, method, params, invocation):
    uris, _startup = params.unpack()
    with open(record, "w") as f:
        f.write("\n".join(uris) + "\n")
    invocation.return_value(None)
    GLib.timeout_add(100, loop.quit)


def on_bus(connection, name):
    connection.register_object("/org/freedesktop/FileManager1", info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
