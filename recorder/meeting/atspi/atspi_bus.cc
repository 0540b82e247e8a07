/*
 * Finds the accessibility bus address by trying three sources in order: the AT_SPI_BUS_ADDRESS
 * variable, the AT_SPI_BUS string property on the root window of the display's screen, and a
 * GetAddress call on the session bus. Each source that gives nothing is skipped. When the last
 * source fails too, its reason is prefixed with why the first two gave nothing.
 */
#include "recorder/meeting/atspi/atspi_bus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

#include "recorder/common/session_bus_address.h"
#include "recorder/common/xcb_ptr.h"
#include "recorder/meeting/atspi/atspi_replies.h"
#include "recorder/meeting/atspi/libdbus_transport.h"

namespace pellora::atspi {

namespace {

// One deadline for the GetAddress reply alone; opening the session connection has kConnectTimeout
// of its own.
constexpr std::chrono::milliseconds kCallTimeout{250};

std::optional<std::string> rootWindowAddress() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  int screenNumber = 0;
  xcb::ConnectionPtr connection(xcb_connect(display, &screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // Steps the screen iterator to the screen number that xcb_connect parsed from DISPLAY. A number
  // past the last screen leaves rem at 0, and the lookup gives nothing.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t root = screens.data->root;

  const char name[] = "AT_SPI_BUS";
  // only_if_exists is 1, so no atom is created: on a server where nothing set AT_SPI_BUS the reply
  // holds XCB_ATOM_NONE.
  xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection.get(), xcb_intern_atom(connection.get(), 1, sizeof(name) - 1, name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  // long_length counts 4-byte units, so at most 16384 bytes of a STRING property are read, and
  // only 8-bit data is accepted.
  xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection.get(),
      xcb_get_property(connection.get(), 0, root, atom->atom, XCB_ATOM_STRING, 0, 4096), nullptr));
  if (!property || property->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(property.get());
  if (length <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                     static_cast<std::size_t>(length));
}

// org.a11y.Bus.GetAddress on the session bus, which may start the service that owns the name
// (the bus launcher of a desktop where nothing has asked for it yet).
BusAddress accessibilityBusOfSession() {
  const auto sessionAddress = sessionBusAddress();
  if (!sessionAddress) {
    return {{},
            "no session bus (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus "
            "is not a socket)"};
  }
  const LibdbusTransport::Opened session = LibdbusTransport::open(*sessionAddress, kConnectTimeout);
  if (!session.transport)
    return {{}, "the session bus " + *sessionAddress + ": " + session.failure};
  const dbus::MessagePtr reply = session.transport->callAndWait(
      {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, true},
      MeetingClock::steady().now() + kCallTimeout);
  const std::string asked = "org.a11y.Bus.GetAddress on the session bus: ";
  if (!reply)
    return {{}, asked + "no answer within " + std::to_string(kCallTimeout.count()) + " ms"};
  // An error reply still arrives as a message; only a method return carries the address.
  if (dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return {{}, asked + errorText(reply.get())};
  }
  auto address = parseString(reply.get());
  if (!address || address->empty()) return {{}, asked + "an answer without an address"};
  return {std::move(*address), {}};
}

}  // namespace

BusAddress findBusAddress() {
  // A variable that is set but empty falls through to the other sources.
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS")) {
    if (*address != '\0') return {address, {}};
  }
  if (auto address = rootWindowAddress()) return {std::move(*address), {}};
  BusAddress found = accessibilityBusOfSession();
  if (found.address.empty()) {
    found.failure =
        "AT_SPI_BUS_ADDRESS is not set, no X root window holds AT_SPI_BUS, and " + found.failure;
  }
  return found;
}

}  // namespace pellora::atspi
