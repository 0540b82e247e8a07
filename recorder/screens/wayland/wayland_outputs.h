#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "recorder/screens/system_screens.h"

namespace pellora::wayland {

// The compositor's outputs (WAYLAND_DISPLAY in XDG_RUNTIME_DIR), in the order it announced
// them: id = the wl_output global's name, the connector name and description, the logical
// position and size from xdg-output (the current mode divided by the scale where the compositor
// has no xdg-output), the scale. Nothing when no compositor answers within `budget`.
std::optional<std::vector<SystemDisplay>> outputs(
    std::chrono::milliseconds budget = std::chrono::seconds(2));

}  // namespace pellora::wayland
