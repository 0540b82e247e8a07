#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Whether the desktop's ScreenCast portal is there, without asking the person anything.
namespace pellora::portal {

// Bits of org.freedesktop.portal.ScreenCast's AvailableSourceTypes.
inline constexpr uint32_t kMonitorSources = 1;
inline constexpr uint32_t kWindowSources = 2;

// AvailableSourceTypes of org.freedesktop.portal.Desktop on the session bus, read within
// `budget` (connecting, and the portal's start when the bus activates it, count against it).
// The bus is DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR; none is ever
// launched. Nothing when there is no bus, no portal, or no answer in time.
std::optional<uint32_t> availableSourceTypes(std::chrono::milliseconds budget);

// The portal offers window sources.
bool offersWindows(std::chrono::milliseconds budget = std::chrono::seconds(5));

}  // namespace pellora::portal
