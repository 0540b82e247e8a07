// The X11 back end behind system_screens.h: its window list, streams, screen access, monitors
// and one-off reads, all on the process's one display connection.
#include "recorder/screens/x11/x_system_screens.h"

#include <xcb/randr.h>

#include "recorder/screens/stream_failure.h"
#include "recorder/screens/system_screens.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/x_window_list.h"
#include "recorder/screens/x11/x_window_reader.h"
#include "recorder/screens/x11/x_window_stream.h"

namespace pellora::x11 {

namespace {

// Capture needs nothing but a display with Composite 0.2 (named window pixmaps); X has no
// per-application screen-capture permission to ask for.
class XScreenAccess : public ScreenAccess {
 public:
  void openDisplayConnection() override { Connection::get(); }
  bool isGranted() override {
    const Connection* connection = Connection::get();
    return connection != nullptr && connection->hasComposite();
  }
  bool request() override { return isGranted(); }
};

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  xcb::Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace

std::unique_ptr<SystemWindowList> makeWindowList() { return std::make_unique<XWindowList>(); }

std::unique_ptr<ShareableWindows> makeShareableWindows() {
  return std::make_unique<XShareableWindows>();
}

std::unique_ptr<WindowStreamMaker> makeWindowStreamMaker() {
  return std::make_unique<XWindowStreamMaker>();
}

std::unique_ptr<ScreenAccess> makeScreenAccess() { return std::make_unique<XScreenAccess>(); }

std::vector<SystemDisplay> randrDisplays() {
  Connection* connection = Connection::get();
  if (connection == nullptr) return {};
  xcb_connection_t* c = connection->raw();
  if (!connection->hasRandrMonitors()) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    SystemDisplay display;
    display.id = connection->root();
    display.width = screen->width_in_pixels;
    display.height = screen->height_in_pixels;
    return {display};
  }
  xcb::Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection->root(), 1), nullptr));
  if (!monitors) return {};
  std::vector<SystemDisplay> displays;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    // A monitor set up by hand may have no output; its name atom is then its only stable id.
    const int outputs = xcb_randr_monitor_info_outputs_length(it.data);
    SystemDisplay display;
    display.id = outputs > 0 ? xcb_randr_monitor_info_outputs(it.data)[0] : it.data->name;
    display.name = atomName(c, it.data->name);
    display.x = it.data->x;
    display.y = it.data->y;
    display.width = it.data->width;
    display.height = it.data->height;
    displays.push_back(std::move(display));
  }
  return displays;
}

std::shared_ptr<const PixelBuffer> captureWindowNow(uint32_t windowID) {
  Connection* connection = Connection::get();
  if (connection == nullptr) {
    throw StreamFailure("pellora.screens.x11", -1, "there is no X display");
  }
  WindowReader reader(*connection, windowID);
  return reader.read();
}

void onDisplayLost(std::function<void()> handler) {
  Connection::setLostHandler(std::move(handler));
}

}  // namespace pellora::x11
