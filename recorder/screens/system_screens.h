#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/window_stream.h"

// The window system of this session, chosen at run time. X11 over XCB serves windows on every
// session (XWayland's on a Wayland one); a Wayland session (WAYLAND_DISPLAY set) also has the
// compositor's outputs and the desktop's ScreenCast portal. One display connection per process,
// opened on first use and driven from the GLib default main context; everything here is
// main-thread only.
namespace pellora {

// WAYLAND_DISPLAY is set and not empty.
bool isWaylandSession();

std::unique_ptr<SystemWindowList> makeSystemWindowList();
std::unique_ptr<ShareableWindows> makeSystemShareableWindows();
std::unique_ptr<WindowStreamMaker> makeSystemWindowStreamMaker();
std::unique_ptr<ScreenAccess> makeSystemScreenAccess();

// One monitor of the display.
struct SystemDisplay {
  uint32_t id = 0;     // the monitor's output id (X11) or the output's global name (Wayland)
  double safeTop = 0;  // points of the top edge covered by hardware; none on this system
  // For people (stderr): connector name, description, position and size in the desktop's
  // logical coordinates, scale.
  std::string name;
  std::string description;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  double scale = 1;
  bool operator==(const SystemDisplay&) const = default;
};

// The monitors in the window system's own order; empty without a display. On a Wayland
// session the compositor's outputs, XWayland's RandR monitors only when the compositor does not
// answer; elsewhere the X display's RandR monitors.
std::vector<SystemDisplay> systemDisplays();

// One read of a window's pixels now, at its pixel size (BGRA, opaque unless the window has
// an alpha channel). Throws StreamFailure when the window cannot be read.
std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID);

// Runs once, on the main thread, if the display connection breaks after it was opened
// (the server went away). Replaces any earlier handler.
void onDisplayLost(std::function<void()> handler);

}  // namespace pellora
