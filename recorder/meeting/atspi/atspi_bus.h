#pragma once

#include <chrono>
#include <string>

namespace pellora::atspi {

// The accessibility bus's address, or why none was found (for people).
struct BusAddress {
  std::string address;  // empty when none was found
  std::string failure;
};

// Where the accessibility bus is: AT_SPI_BUS_ADDRESS when set (and then only there), else the
// X root window's AT_SPI_BUS property, else org.a11y.Bus.GetAddress on the session bus (one
// call, 250 ms, over libdbus like every other call of this back end; the session bus of
// DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, never an autolaunched one). Nothing is
// ever written to the bus's settings.
BusAddress findBusAddress();

// How long opening a connection may take: connecting, authenticating and the bus's Hello.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

}  // namespace pellora::atspi
