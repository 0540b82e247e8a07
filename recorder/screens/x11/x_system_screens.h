#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_screens.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/window_stream.h"

// The X11 answers behind system_screens.h, on the process's one display connection; the
// session's choice among back ends is in recorder/screens/system_screens.cc.
namespace pellora::x11 {

std::unique_ptr<SystemWindowList> makeWindowList();
std::unique_ptr<ShareableWindows> makeShareableWindows();
std::unique_ptr<WindowStreamMaker> makeWindowStreamMaker();

// Granted when the display opens and has Composite 0.2 or newer.
std::unique_ptr<ScreenAccess> makeScreenAccess();

// RandR monitors: id = the first output's XID, else the name atom; the root window's size when
// the server lacks RandR 1.5; empty without a display.
std::vector<SystemDisplay> randrDisplays();

// One read of the window through the window reader. Throws StreamFailure without a display or
// when the window cannot be read.
std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID);

// Runs once, on the main thread, if the display connection breaks after it was opened.
void onDisplayLost(std::function<void()> handler);

}  // namespace pellora::x11
