#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>

#include "recorder/common/glib_ptr.h"

namespace pellora::atspi {

// Where the accessibility bus is: AT_SPI_BUS_ADDRESS when set (and then only there), else the
// X root window's AT_SPI_BUS property, else org.a11y.Bus.GetAddress on the session bus (one
// call, 250 ms; the session bus of DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, never an
// autolaunched one). Nothing is ever written to the bus's settings.
std::optional<std::string> findBusAddress();

// How long opening a connection may take: connecting, authenticating and the bus's Hello.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

// A private connection to the bus at `address`, opened within `timeout`; nothing when it
// cannot be opened in time (a bus daemon that is stopped accepts the socket but never
// answers). Never the shared session connection, whose closing would end the process. Runs
// a private main context meanwhile, so no other source of the caller runs re-entrantly.
GObjectPtr<GDBusConnection> connectBus(const std::string& address,
                                       std::chrono::milliseconds timeout = kConnectTimeout);

}  // namespace pellora::atspi
