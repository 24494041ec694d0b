"""A desktop panel's side of tray icons, for the tray tests: takes the StatusNotifierWatcher name
on the bus of DBUS_SESSION_BUS_ADDRESS, records the items that register, and answers requests
read from standard input, one JSON list a line, with one JSON line each:
  ["items"]                                         the registered items
  ["get", item, property]                           a StatusNotifierItem property
  ["call", item, "item" or "menu", method, signature, args]
                                                    a method of the item, or of its menu
  ["answers", item]                                 whether the item still answers
  ["click", item, id]                               the menu item chosen (dbusmenu Event "clicked")
An item registered by its object path is that path on the caller's connection, and is known as
"<unique name><path>"; one registered by a bus name is that name's "/StatusNotifierItem".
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
    service = params.unpack()[0]
    items.append(sender + service if service.startswith("/") else service)
    invocation.return_value(None)


info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, None, None)
loop = GLib.MainLoop()


def call(name, path, interface, method, signature, args):
    params = GLib.Variant(signature, tuple(args)) if signature else None
    reply = bus.call_sync(name, path, interface, method, params, None, Gio.DBusCallFlags.NONE, 30000, None)
    return reply.unpack() if reply else None


def where(item):
    """The bus name and object path of a registered item."""
    if "/" not in item:
        return item, "/StatusNotifierItem"
    name, path = item.split("/", 1)
    return name, "/" + path


def get(item, prop):
    name, path = where(item)
    return call(name, path, "org.freedesktop.DBus.Properties", "Get", "(ss)", ["org.kde.StatusNotifierItem", prop])[0]


def menu_of(item):
    """Where the item's menu is: the path of its Menu property, on its bus name."""
    return where(item)[0], get(item, "Menu")


def answer(request):
    kind = request[0]
    if kind == "items":
        return list(items)
    if kind == "get":
        return get(request[1], request[2])
    if kind == "call":
        item, part, method, signature, args = request[1:]
        name, path = where(item) if part == "item" else menu_of(item)
        interface = "org.kde.StatusNotifierItem" if part == "item" else "com.canonical.dbusmenu"
        return call(name, path, interface, method, signature, args)
    if kind == "click":
        name, path = menu_of(request[1])
        params = GLib.Variant("(isvu)", (request[2], "clicked", GLib.Variant("i", 0), 0))
        bus.call_sync(name, path, "com.canonical.dbusmenu", "Event", params, None, Gio.DBusCallFlags.NONE, 30000, None)
        return None
    if kind == "answers":
        try:
            get(request[1], "Id")
            return True
        except GLib.Error:
            return False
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
