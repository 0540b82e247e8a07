// The session's picker, chosen at run time like the window system in system_screens.cc.
#include "recorder/screens/system_picker.h"

#include "recorder/screens/granted_window.h"
#include "recorder/screens/portal/portal_granted_stream.h"
#include "recorder/screens/portal/portal_picker.h"
#include "recorder/screens/system_screens.h"
#include "recorder/screens/x11/x_window_picker.h"

namespace pellora {

std::unique_ptr<WindowPicker> makeSystemWindowPicker(PickerOptions options) {
  // An X grab on a Wayland session reaches XWayland's windows only; the desktop's dialog
  // lists every window.
  if (isWaylandSession()) return std::make_unique<portal::PortalWindowPicker>(options.keepGrant);
  return std::make_unique<x11::XWindowPicker>();
}

std::unique_ptr<WindowScreenshots> makeSystemWindowScreenshots() {
  if (isWaylandSession()) return std::make_unique<portal::PortalWindowScreenshots>();
  return std::make_unique<x11::XWindowScreenshots>();
}

std::unique_ptr<GrantedWindowStream> makeSystemGrantedWindowStream(std::string token,
                                                                   GrantedWindowEvents events) {
  // Only the ScreenCast portal keeps grants; an X11 session sees its windows without one.
  if (!isWaylandSession()) return nullptr;
  return std::make_unique<portal::PortalGrantedStream>(std::move(token), std::move(events));
}

}  // namespace pellora
