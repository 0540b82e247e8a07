#include "recorder/meeting/atspi/atspi_bus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "recorder/common/xcb_ptr.h"

namespace pellora::atspi {

namespace {

constexpr int kCallTimeoutMs = 250;

std::optional<std::string> rootWindowAddress() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  int screenNumber = 0;
  xcb::ConnectionPtr connection(xcb_connect(display, &screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t root = screens.data->root;

  const char name[] = "AT_SPI_BUS";
  xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection.get(), xcb_intern_atom(connection.get(), 1, sizeof(name) - 1, name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection.get(),
      xcb_get_property(connection.get(), 0, root, atom->atom, XCB_ATOM_STRING, 0, 4096), nullptr));
  if (!property || property->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(property.get());
  if (length <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                     static_cast<std::size_t>(length));
}

std::optional<std::string> sessionBusAddress() {
  GCharPtr sessionAddress(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!sessionAddress) return std::nullopt;
  GObjectPtr<GDBusConnection> session = connectBus(sessionAddress.get());
  if (!session) return std::nullopt;
  GVariantPtr reply(g_dbus_connection_call_sync(
      session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (*address == '\0') return std::nullopt;
  return std::string(address);
}

}  // namespace

std::optional<std::string> findBusAddress() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS")) {
    if (*address != '\0') return std::string(address);
  }
  if (auto address = rootWindowAddress()) return address;
  return sessionBusAddress();
}

GObjectPtr<GDBusConnection> connectBus(const std::string& address) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return GObjectPtr<GDBusConnection>(connection);
}

bool answersPing(GDBusConnection* connection) {
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) return false;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  return reply != nullptr;
}

}  // namespace pellora::atspi
