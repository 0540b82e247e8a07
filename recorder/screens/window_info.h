#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellora {

// One window of the window system's list, as the selection rule sees it.
struct WindowInfo {
  uint32_t id = 0;                   // window number; the join key with shareable windows
  int32_t pid = 0;                   // owning process
  std::optional<std::string> title;  // UTF-8; an empty name is stored as absent
  int64_t layer = 0;                 // 0 = ordinary application windows
  double width = 0;                  // bounds, in points
  double height = 0;

  bool operator==(const WindowInfo&) const = default;
};

}  // namespace pellora
