#pragma once

#include <memory>
#include <vector>

#include "recorder/screens/screen_access.h"
#include "recorder/screens/system_screens.h"

// The X11 answers of the two probes, for the session's choice in system_probes.cc.
namespace pellora::x11 {

// Granted when the display opens and has Composite 0.2 or newer.
std::unique_ptr<ScreenAccess> makeScreenAccess();

// RandR monitors: id = the first output's XID, else the name atom; the root window's size when
// the server lacks RandR 1.5; empty without a display.
std::vector<SystemDisplay> randrDisplays();

}  // namespace pellora::x11
