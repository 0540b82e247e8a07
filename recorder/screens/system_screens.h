#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/window_stream.h"

// The window system of this build (X11 over XCB). One display connection per process, opened
// on first use and driven from the GLib default main context; everything here is main-thread
// only.
namespace pellora {

std::unique_ptr<SystemWindowList> makeSystemWindowList();
std::unique_ptr<ShareableWindows> makeSystemShareableWindows();
std::unique_ptr<WindowStreamMaker> makeSystemWindowStreamMaker();
std::unique_ptr<ScreenAccess> makeSystemScreenAccess();

// One monitor of the display.
struct SystemDisplay {
  uint32_t id = 0;     // the monitor's output id
  double safeTop = 0;  // points of the top edge covered by hardware; none on this system
  bool operator==(const SystemDisplay&) const = default;
};

// The display's monitors in its own order; empty without a display.
std::vector<SystemDisplay> systemDisplays();

// One read of a window's pixels now, at its pixel size (BGRA, opaque unless the window has
// an alpha channel). Throws StreamFailure when the window cannot be read.
std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID);

// Runs once, on the main thread, if the display connection breaks after it was opened
// (the server went away). Replaces any earlier handler.
void onDisplayLost(std::function<void()> handler);

}  // namespace pellora
