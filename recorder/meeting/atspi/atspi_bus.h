#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "recorder/common/glib_ptr.h"

namespace pellora::atspi {

// Where the accessibility bus is: AT_SPI_BUS_ADDRESS when set (and then only there), else the
// X root window's AT_SPI_BUS property, else org.a11y.Bus.GetAddress on the session bus (one
// call, 250 ms). Nothing is ever written to the bus's settings.
std::optional<std::string> findBusAddress();

// A private connection to the bus at `address`; nothing when it cannot be opened. Never the
// shared session connection, whose closing would end the process.
GObjectPtr<GDBusConnection> connectBus(const std::string& address);

// The bus daemon answers a Ping within 250 ms.
bool answersPing(GDBusConnection* connection);

}  // namespace pellora::atspi
