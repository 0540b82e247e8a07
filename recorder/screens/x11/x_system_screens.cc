// The factory functions of recorder/screens/system_screens.h for X11, plus the two small
// probes (screen access, monitors) that need nothing but the connection.
#include <xcb/randr.h>

#include "recorder/screens/stream_failure.h"
#include "recorder/screens/system_screens.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/x_window_list.h"
#include "recorder/screens/x11/x_window_stream.h"

namespace pellora {

namespace {

// Capture needs nothing but a display with Composite 0.2 (named window pixmaps); X has no
// per-application screen-capture permission to ask for.
class XScreenAccess : public ScreenAccess {
 public:
  void openDisplayConnection() override { x11::Connection::get(); }
  bool isGranted() override {
    const x11::Connection* connection = x11::Connection::get();
    return connection != nullptr && connection->hasComposite();
  }
  bool request() override { return isGranted(); }
};

}  // namespace

std::unique_ptr<SystemWindowList> makeSystemWindowList() {
  return std::make_unique<x11::XWindowList>();
}

std::unique_ptr<ShareableWindows> makeSystemShareableWindows() {
  return std::make_unique<x11::XShareableWindows>();
}

std::unique_ptr<WindowStreamMaker> makeSystemWindowStreamMaker() {
  return std::make_unique<x11::XWindowStreamMaker>();
}

std::unique_ptr<ScreenAccess> makeSystemScreenAccess() { return std::make_unique<XScreenAccess>(); }

std::vector<SystemDisplay> systemDisplays() {
  x11::Connection* connection = x11::Connection::get();
  if (connection == nullptr) return {};
  if (!connection->hasRandrMonitors()) return {{connection->root(), 0}};
  xcb_connection_t* c = connection->raw();
  x11::Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection->root(), 1), nullptr));
  if (!monitors) return {};
  std::vector<SystemDisplay> displays;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    // A monitor set up by hand may have no output; its name atom is then its only stable id.
    const int outputs = xcb_randr_monitor_info_outputs_length(it.data);
    const uint32_t id = outputs > 0 ? xcb_randr_monitor_info_outputs(it.data)[0] : it.data->name;
    displays.push_back({id, 0});
  }
  return displays;
}

std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID) {
  x11::Connection* connection = x11::Connection::get();
  if (connection == nullptr) {
    throw StreamFailure("pellora.screens.x11", -1, "there is no X display");
  }
  x11::WindowReader reader(*connection, windowID);
  return reader.read();
}

void onDisplayLost(std::function<void()> handler) {
  x11::Connection::setLostHandler(std::move(handler));
}

}  // namespace pellora
