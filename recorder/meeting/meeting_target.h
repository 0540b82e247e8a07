#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellora {

// One running process of a meeting program. On Linux `bundleId` holds the application id
// (Flatpak or snap app id, else the .desktop file's basename).
struct MeetingTarget {
  std::int32_t pid = 0;
  std::string bundleId;
  std::optional<std::string> appVersion{};

  // Signal 0 reaches the process, or is refused only for lack of permission.
  bool isAlive() const;

  bool operator==(const MeetingTarget&) const = default;
};

}  // namespace pellora
