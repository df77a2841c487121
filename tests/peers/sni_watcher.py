#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in for tray tests, on the session bus.

It records each RegisterStatusNotifierItem and acts as the host the tests need, through
org.pellacrest.TestHost on /TestHost:
  Items() -> s            JSON list of {"sender", "path"} in registration order, each once
  Snapshot(i index) -> s  JSON {"props": the item's properties, "layout": its dbusmenu tree}
  Click(i index, s label) -> i   sends Event "clicked" to the first item with that label
                                 (depth first); its menu id, or -1 when none has it
  SecondaryActivate(i index)     calls the item's SecondaryActivate(0, 0)
Run with /usr/bin/python3 (Debian's python3-gi).
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.pellacrest.TestHost">
    <method name="Items"><arg type="s" direction="out"/></method>
    <method name="Snapshot"><arg name="index" type="i" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Click">
      <arg name="index" type="i" direction="in"/><arg name="label" type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="SecondaryActivate"><arg name="index" type="i" direction="in"/></method>
  </interface>
</node>
"""

items = []  # {"sender", "path"}
bus = None


def call(item, path, interface, method, args, reply_type):
    return bus.call_sync(item["sender"], path, interface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 10000, None)


def plain(props):
    return {k: v for k, v in props.items() if isinstance(v, (str, int, bool))}


def tree(node):
    ident, props, children = node
    return {"id": ident, "props": plain(props), "children": [tree(c) for c in children]}


def snapshot(item):
    props = call(item, item["path"], "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    layout = None
    menu = props.get("Menu")
    if menu:
        _revision, root = call(item, menu, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        layout = tree(root)
    # Pixmaps and other byte arrays are not needed by the tests.
    return {"props": plain(props), "layout": layout}


def find_label(node, label):
    if node is None:
        return -1
    for child in node["children"]:
        if child["props"].get("label") == label:
            return child["id"]
        found = find_label(child, label)
        if found >= 0:
            return found
    return -1


def on_call(conn, sender, path, interface, method, params, invocation):
    try:
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = {"sender": sender, "path": service} if service.startswith("/") else \
                {"sender": service, "path": "/StatusNotifierItem"}
            # Items register again (on a new status, for one); a host lists each once.
            if item not in items:
                items.append(item)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item["sender"] + item["path"],)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        elif method == "Items":
            invocation.return_value(GLib.Variant("(s)", (json.dumps(items),)))
        elif method == "Snapshot":
            index = params.unpack()[0]
            invocation.return_value(GLib.Variant("(s)", (json.dumps(snapshot(items[index])),)))
        elif method == "Click":
            index, label = params.unpack()
            item = items[index]
            # The program may replace its menu between the look-up and the click (a new state
            # gives the items new ids): look again, as a person would.
            for attempt in range(5):
                shot = snapshot(item)
                ident = find_label(shot["layout"], label)
                if ident < 0:
                    break
                try:
                    call(item, shot["props"]["Menu"], "com.canonical.dbusmenu", "Event",
                         GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None)
                    break
                except GLib.Error as e:
                    if "does not refer to a menu item" not in e.message or attempt == 4:
                        raise
            invocation.return_value(GLib.Variant("(i)", (ident,)))
        elif method == "SecondaryActivate":
            item = items[params.unpack()[0]]
            call(item, item["path"], "org.kde.StatusNotifierItem", "SecondaryActivate",
                 GLib.Variant("(ii)", (0, 0)), None)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
    except Exception as e:  # the test sees the reason instead of a time-out
        invocation.return_dbus_error("org.pellacrest.TestHost.Failed", repr(e))


def on_get_property(conn, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [i["sender"] + i["path"] for i in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def main():
    global bus
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get_property, None)
    bus.register_object("/TestHost", node.interfaces[1], on_call, None, None)

    def lost(*_):
        print("sni_watcher: the name is taken", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, lost)
    loop.run()


if __name__ == "__main__":
    main()
