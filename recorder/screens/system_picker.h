#pragma once

#include <memory>

#include "recorder/screens/window_picker.h"

// The window picker and one-off window screenshots of the session's window system, chosen at
// run time. Main thread only.
namespace pellora {

struct PickerOptions {
  // Ask the desktop to remember the choice; a picked window then carries its restore token.
  // Only the ScreenCast portal keeps choices; the X11 picker has nothing to keep.
  bool keepGrant = false;
};

// On a Wayland session (isWaylandSession()), the desktop's ScreenCast dialog: the person
// chooses a window there or cancels; no portal, or one without window sources, fails to start.
// Elsewhere the X11 picker: a pointer and keyboard grab where a left click chooses the window
// under the pointer, Escape or a right click cancels; it fails to start when there is no
// display or another program holds the pointer or the keyboard (an input-busy StreamFailure).
std::unique_ptr<WindowPicker> makeSystemWindowPicker(PickerOptions options = {});

// One read of a picked window's pixels at its current pixel size; for the portal's picker, the
// picture it took when the person chose.
std::unique_ptr<WindowScreenshots> makeSystemWindowScreenshots();

}  // namespace pellora
