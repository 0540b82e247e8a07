#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// The session bus's address without ever starting one: DBUS_SESSION_BUS_ADDRESS (never an
// "autolaunch:" one, which would start a bus daemon of its own), else the socket "bus" in
// XDG_RUNTIME_DIR; nothing when neither is there. GIO's own lookup would autolaunch a bus for
// an X display that has none.
inline std::optional<std::string> sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    if (std::string_view(address).find("autolaunch:") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

}  // namespace pellora
