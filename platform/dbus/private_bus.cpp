/*
 * Opens a GLib bus connection owned by the caller, in two steps: look up the bus address, then
 * connect and authenticate to it.
 */
#include "platform/dbus/private_bus.hpp"

namespace pellacrest::platform::dbus {

GDBusConnection* dbus_connect_private(GBusType bus) {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // The message bus flag makes GLib send the Hello call that a bus requires before other messages.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return connection;
}

}  // namespace pellacrest::platform::dbus
