"""A desktop panel's side of tray icons, for the tray tests: takes the StatusNotifierWatcher name
on the bus of DBUS_SESSION_BUS_ADDRESS, records the items that register, and answers requests
read from standard input, one JSON list a line, with one JSON line each:
  ["items"]                                         the registered items
  ["get", name, property]                           a StatusNotifierItem property
  ["call", name, path, interface, method, signature, args]
  ["owned", name]                                   whether the name has an owner
  ["click", name, id]                               the menu item chosen (dbusmenu Event "clicked")
Run with a Python that has the GObject bindings (python3-gi)."""

import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>"""

items = []
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def on_call(connection, sender, path, interface, method, params, invocation):
    items.append(params.unpack()[0])
    invocation.return_value(None)


info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, None, None)
loop = GLib.MainLoop()


def call(name, path, interface, method, signature, args):
    params = GLib.Variant(signature, tuple(args)) if signature else None
    reply = bus.call_sync(name, path, interface, method, params, None, Gio.DBusCallFlags.NONE, 30000, None)
    return reply.unpack() if reply else None


def answer(request):
    kind = request[0]
    if kind == "items":
        return list(items)
    if kind == "get":
        return call(request[1], "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "(ss)",
                    ["org.kde.StatusNotifierItem", request[2]])[0]
    if kind == "call":
        return call(*request[1:])
    if kind == "click":
        params = GLib.Variant("(isvu)", (request[2], "clicked", GLib.Variant("i", 0), 0))
        bus.call_sync(request[1], "/MenuBar", "com.canonical.dbusmenu", "Event", params, None, Gio.DBusCallFlags.NONE,
                      30000, None)
        return None
    if kind == "owned":
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "(s)",
                    [request[1]])[0]
    raise ValueError(f"unknown request {kind}")


def serve():
    for line in sys.stdin:
        try:
            out = {"ok": answer(json.loads(line))}
        except Exception as e:  # the test reads the reason
            out = {"error": str(e)}
        print(json.dumps(out, default=lambda b: list(b)), flush=True)
    GLib.idle_add(loop.quit)


def named(*_):
    print(json.dumps({"ready": True}), flush=True)
    threading.Thread(target=serve, daemon=True).start()


Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, named, None)
loop.run()
