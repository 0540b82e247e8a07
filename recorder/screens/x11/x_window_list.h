#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/x11/x_connection.h"

namespace pellora::x11 {

// The client windows, front first: the window manager's stacking list when one is alive,
// else the root's mapped children (top first). Empty without a display.
std::vector<xcb_window_t> clientWindows(Connection& connection);

// The owner of `window`: _NET_WM_PID, else the X-Resource extension's client pid.
std::optional<int32_t> windowPid(Connection& connection, xcb_window_t window);

// _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 turned into UTF-8); absent when empty.
std::optional<std::string> windowTitle(Connection& connection, xcb_window_t window);

class XWindowList : public SystemWindowList {
 public:
  std::vector<WindowInfo> windows(const std::unordered_set<int32_t>& pids) override;
};

// Every existing window of the asked numbers is shareable, at its current size and scale 1.
class XShareableWindows : public ShareableWindows {
 public:
  void windows(std::set<uint32_t> ids, Completion done) override;
};

}  // namespace pellora::x11
