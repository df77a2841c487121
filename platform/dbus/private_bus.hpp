// A connection of our own to the system or session bus, so a test's private bus (named by
// DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS at the time of the call) is used rather
// than GLib's process-wide shared connection made earlier.
#pragma once

#include <gio/gio.h>

namespace pellacrest::platform::dbus {

// A new connection, or null when the bus cannot be reached. Close and unref it when done.
GDBusConnection* dbus_connect_private(GBusType bus);

}  // namespace pellacrest::platform::dbus
