#pragma once

#include <memory>

#include "recorder/screens/window_picker.h"

// The window picker and one-off window screenshots of this build's window system (X11 over
// XCB, on the process's one display connection). Main thread only.
namespace pellora {

// Picks one top-level client window with the pointer: a left click chooses the window under
// it, Escape or a right click cancels. Fails to start when there is no display or another
// program holds the pointer or the keyboard (an input-busy StreamFailure).
std::unique_ptr<WindowPicker> makeSystemWindowPicker();

// One read of a picked window's pixels at its current pixel size.
std::unique_ptr<WindowScreenshots> makeSystemWindowScreenshots();

}  // namespace pellora
