// The session's choice of back end for the two probes of system_screens.h that differ on a
// Wayland session: the monitors and the screen-capture permission. Made at run time, so one
// build serves X11 and Wayland sessions.
#include <cstdlib>
#include <memory>

#include "recorder/screens/portal/portal_availability.h"
#include "recorder/screens/system_screens.h"
#include "recorder/screens/wayland/wayland_outputs.h"
#include "recorder/screens/x11/x_system_screens.h"

namespace pellora {

namespace {

// Capture is possible when XWayland's display has Composite (its windows) or the desktop's
// ScreenCast portal offers windows (the native ones, through the person's choice). Neither asks
// the person anything, so a request answers the same.
class WaylandScreenAccess : public ScreenAccess {
 public:
  void openDisplayConnection() override { x11_->openDisplayConnection(); }
  bool isGranted() override {
    if (x11_->isGranted()) return true;
    // The portal's offer does not change within a session: once seen, it is not asked again.
    if (!portalOffersWindows_) portalOffersWindows_ = portal::offersWindows();
    return portalOffersWindows_;
  }
  bool request() override { return isGranted(); }

 private:
  std::unique_ptr<ScreenAccess> x11_ = x11::makeScreenAccess();
  bool portalOffersWindows_ = false;
};

}  // namespace

bool isWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

std::vector<SystemDisplay> systemDisplays() {
  if (isWaylandSession()) {
    // XWayland's RandR view mirrors the outputs only roughly (ids of its own, no scale); it
    // stands in only when the compositor does not answer.
    if (std::optional<std::vector<SystemDisplay>> outputs = wayland::outputs()) return *outputs;
  }
  return x11::randrDisplays();
}

std::unique_ptr<ScreenAccess> makeSystemScreenAccess() {
  if (isWaylandSession()) return std::make_unique<WaylandScreenAccess>();
  return x11::makeScreenAccess();
}

}  // namespace pellora
