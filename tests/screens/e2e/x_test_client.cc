// A small X client for the screen-watch end-to-end tests. It owns top-level windows that carry
// its pid in _NET_WM_PID, paints them in solid colours (or two halves of two colours), and
// changes them on command. Commands come one per line on stdin; each is answered with one line
// on stdout once the server has processed it:
//
//   open <title> <width> <height> <rrggbb>    → "window <id>" once the window is mapped
//   inputonly <title> <width> <height>        → "window <id>" (a window without pixels)
//   paint <id> <rrggbb> [<rrggbb right half>] → "ok"
//   title <id> <text...>                      → "ok"
//   resize <id> <width> <height>              → "ok"
//   minimise <id> | restore <id> | close <id> → "ok"
//   sync                                      → "ok"
//   pixmaps <pid>                             → "pixmaps <count>": server pixmaps held by the
//                                                X client of process <pid> (X-Resource)
//
// The client exits when stdin closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "recorder/common/xcb_ptr.h"

namespace {

using pellora::xcb::Reply;

xcb_connection_t* c = nullptr;  // owned by main()
// The first screen of the connection. Its root is the parent of every window opened here.
xcb_screen_t* screen = nullptr;

// What this client remembers about each window it opened, so it can repaint it on Expose.
struct Window {
  // Colours are parsed hex numbers used directly as the GC foreground pixel. Equal halves mean one
  // solid colour.
  uint32_t left = 0xFFFFFF;
  uint32_t right = 0xFFFFFF;
  // Kept current from ConfigureNotify, so a repaint covers the window's present size.
  uint16_t width = 0;
  uint16_t height = 0;
  // Set on the first MapNotify, so "window <id>" is said once; a later restore maps again without
  // a second answer.
  bool announced = false;
  bool inputOnly = false;
};
// Keyed by X window id. operator[] in paint and command inserts a default entry for an id not
// opened here.
std::map<xcb_window_t, Window> windows;

// Each call is a round trip. only_if_exists is 0, so the atom is created if needed; without a
// reply the result is 0.
xcb_atom_t atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : 0;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed per line because stdout to a pipe is buffered and the test waits for each answer.
  std::fflush(stdout);
}

void sync() {
  // GetInputFocus is a round trip. The server handles a connection's requests in order, so once
  // its reply arrives, every earlier request has been processed.
  Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Sets both the UTF-8 _NET_WM_NAME and the older WM_NAME, with the same bytes, so readers of
// either see the title.
void setTitle(xcb_window_t window, const std::string& title) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                      8, static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
}

void paint(xcb_window_t window) {
  const Window& w = windows[window];
  // InputOnly windows have no pixels to draw on.
  if (w.inputOnly) return;
  // A fresh GC is made for each paint and freed at the end.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &w.left);
  // A width of 7 gives a left rectangle of 3 columns and a right one from column 3 of 4 columns.
  const auto half = static_cast<uint16_t>(w.width / 2);
  const xcb_rectangle_t leftRect{0, 0, w.left == w.right ? w.width : half, w.height};
  xcb_poly_fill_rectangle(c, window, gc, 1, &leftRect);
  if (w.left != w.right) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &w.right);
    const xcb_rectangle_t rightRect{static_cast<int16_t>(half), 0,
                                    static_cast<uint16_t>(w.width - half), w.height};
    xcb_poly_fill_rectangle(c, window, gc, 1, &rightRect);
  }
  xcb_free_gc(c, gc);
}

// The pixmaps of every X client that belongs to process `pid`; -1 without X-Resource.
long pixmapsOf(uint32_t pid) {
  Reply<xcb_res_query_clients_reply_t> clients(
      xcb_res_query_clients_reply(c, xcb_res_query_clients(c), nullptr));
  if (!clients) return -1;
  const xcb_atom_t pixmap = atom("PIXMAP");
  long count = 0;
  for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem > 0;
       xcb_res_client_next(&it)) {
    // Asks for the local pid of the client that owns this resource base.
    xcb_res_client_id_spec_t spec{it.data->resource_base, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> ids(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!ids) continue;
    auto value = xcb_res_query_client_ids_ids_iterator(ids.get());
    // Clients whose pid cannot be read, or that belong to another process, are skipped. Several
    // connections of one process are summed.
    if (value.rem == 0 || xcb_res_client_id_value_value_length(value.data) < 1 ||
        *xcb_res_client_id_value_value(value.data) != pid) {
      continue;
    }
    Reply<xcb_res_query_client_resources_reply_t> resources(xcb_res_query_client_resources_reply(
        c, xcb_res_query_client_resources(c, it.data->resource_base), nullptr));
    if (!resources) continue;
    for (auto type = xcb_res_query_client_resources_types_iterator(resources.get()); type.rem > 0;
         xcb_res_type_next(&type)) {
      // Each resource type reports a count; only the PIXMAP type is added.
      if (type.data->resource_type == pixmap) count += type.data->count;
    }
  }
  return count;
}

void handleEvent(const xcb_generic_event_t& event) {
  // The mask clears the bit that marks events sent with SendEvent.
  switch (event.response_type & 0x7f) {
    case XCB_EXPOSE: {
      const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
      // Only the last Expose of a series (count 0) repaints, and the repaint covers the whole
      // window.
      if (expose.count == 0 && windows.contains(expose.window)) paint(expose.window);
      break;
    }
    case XCB_MAP_NOTIFY: {
      const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
      auto it = windows.find(map.window);
      if (it != windows.end() && !it->second.announced) {
        it->second.announced = true;
        paint(map.window);
        // Painting and syncing before announcing means the test reads the id only after the window
        // is mapped and its pixels are drawn.
        sync();
        say("window " + std::to_string(map.window));
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      // Sizes change by resize or by a window manager; either arrives here.
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      auto it = windows.find(configure.window);
      if (it != windows.end()) {
        it->second.width = configure.width;
        it->second.height = configure.height;
      }
      break;
    }
    default:
      break;
  }
}

// Dispatches on the first word. open and inputonly are answered later by MapNotify. Every other
// line, an unknown verb included, ends with a sync and "ok".
void command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "open" || word == "inputonly") {
    // The colour defaults to "0", which is black, as for inputonly, which names none.
    std::string title, color = "0";
    int width = 0, height = 0;
    in >> title >> width >> height >> color;
    const bool inputOnly = word == "inputonly";
    const xcb_window_t window = xcb_generate_id(c);
    // The values follow the mask's bit order: background pixel first, then the event mask.
    const uint32_t values[] = {screen->black_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    const uint32_t inputOnlyValues[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // An InputOnly window takes depth 0 and only the event-mask attribute; it is not given a
    // background pixel.
    xcb_create_window(c, inputOnly ? 0 : XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual,
                      inputOnly ? XCB_CW_EVENT_MASK : XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      inputOnly ? inputOnlyValues : values);
    Window& w = windows[window];
    w.inputOnly = inputOnly;
    // Base 16, so "ff0000" becomes 0xFF0000.
    w.left = w.right = static_cast<uint32_t>(std::strtoul(color.c_str(), nullptr, 16));
    w.width = static_cast<uint16_t>(width);
    w.height = static_cast<uint16_t>(height);
    setTitle(window, title);
    // _NET_WM_PID ties the window to this process for the tests.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    xcb_map_window(c, window);
    xcb_flush(c);
    return;  // answered by the map
  }
  if (word == "sync") {
    sync();
    say("ok");
    return;
  }
  if (word == "pixmaps") {
    uint32_t pid = 0;
    in >> pid;
    say("pixmaps " + std::to_string(pixmapsOf(pid)));
    return;
  }
  // Every remaining verb names its window second.
  xcb_window_t window = 0;
  in >> window;
  if (word == "paint") {
    std::string left, right;
    in >> left >> right;
    Window& w = windows[window];
    w.left = static_cast<uint32_t>(std::strtoul(left.c_str(), nullptr, 16));
    // With one colour given, the window is painted solid.
    w.right =
        right.empty() ? w.left : static_cast<uint32_t>(std::strtoul(right.c_str(), nullptr, 16));
    paint(window);
  } else if (word == "title") {
    std::string title;
    // Skipping whitespace and taking the rest of the line keeps spaces in the title: "title 42 two
    // words" sets "two words". open's title is a single word.
    std::getline(in >> std::ws, title);
    setTitle(window, title);
  } else if (word == "resize") {
    // The width comes before the height, matching the mask's bit order. The stored size changes
    // only when ConfigureNotify arrives.
    uint32_t size[2] = {0, 0};
    in >> size[0] >> size[1];
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  } else if (word == "minimise") {
    // ICCCM 4.1.4: ask the window manager to iconify.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_CHANGE_STATE");
    message.data.data32[0] = 3;  // IconicState
    // Sent to the root with the substructure masks so that a window manager selecting them
    // receives it.
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  } else if (word == "restore") {
    // The window is already announced, so mapping it again yields only the "ok" below.
    xcb_map_window(c, window);
  } else if (word == "close") {
    xcb_destroy_window(c, window);
    // Erased so later events for the id are ignored.
    windows.erase(window);
  }
  sync();
  say("ok");
}

}  // namespace

int main() {
  // Connects to the display named by DISPLAY. The connection is closed when main returns.
  const pellora::xcb::ConnectionPtr connection(xcb_connect(nullptr, nullptr));
  c = connection.get();
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "x_test_client: no display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  std::string pending;
  // Waits on stdin for commands and on the X socket for events.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
  for (;;) {
    while (const pellora::xcb::Event event{xcb_poll_for_event(c)}) handleEvent(*event);
    // Sends any requests the event handlers queued.
    xcb_flush(c);
    if (xcb_connection_has_error(c) != 0) return 1;
    // A failed poll, such as one interrupted by a signal, just loops again.
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[1024];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      // Closed stdin gives 0 here, which ends the client.
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      size_t newline;
      // Complete lines are run in order. A partial line stays in pending until the rest of it
      // arrives.
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        command(line);
      }
    }
  }
  return 0;
}
