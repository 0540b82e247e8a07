// The definitions of system_screens.h: the session's choice of back end, made at run time so
// that one build serves X11 and Wayland sessions. Windows are X11's on every session
// (XWayland's on a Wayland one); the monitors and the screen-capture permission differ on a
// Wayland session.
#include "recorder/screens/system_screens.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "recorder/screens/portal/portal_availability.h"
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

std::unique_ptr<SystemWindowList> makeSystemWindowList() { return x11::makeWindowList(); }

std::unique_ptr<ShareableWindows> makeSystemShareableWindows() {
  return x11::makeShareableWindows();
}

std::unique_ptr<WindowStreamMaker> makeSystemWindowStreamMaker() {
  return x11::makeWindowStreamMaker();
}

std::unique_ptr<ScreenAccess> makeSystemScreenAccess() {
  if (isWaylandSession()) return std::make_unique<WaylandScreenAccess>();
  return x11::makeScreenAccess();
}

std::vector<SystemDisplay> systemDisplays() {
  if (isWaylandSession()) {
    // XWayland's RandR view mirrors the outputs only roughly (ids of its own, no scale); it
    // stands in only when the compositor does not answer.
    if (std::optional<std::vector<SystemDisplay>> outputs = wayland::outputs()) return *outputs;
  }
  return x11::randrDisplays();
}

std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID) {
  return x11::captureWindowNow(windowID);
}

void onDisplayLost(std::function<void()> handler) { x11::onDisplayLost(std::move(handler)); }

}  // namespace pellora
