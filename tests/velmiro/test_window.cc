// A minimal X client standing in for the desktop shell's window: it maps one top-level window
// the way toolkits do (input hint True, WM_TAKE_FOCUS and WM_DELETE_WINDOW in WM_PROTOCOLS),
// answers WM_TAKE_FOCUS by taking the focus, prints the window id in decimal once the window
// is mapped, and exits when its standard input closes or the window manager asks it to.
// `owner` is the process the window says it belongs to (_NET_WM_PID): a pid, "self" for this
// helper, or "none" to leave the property out (the window's process is then only known from
// the server's X-Resource view: this helper).
//
//   velmiro_test_window <title> <x> <y> <owner>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  if (!reply) return XCB_ATOM_NONE;
  return reply->atom;
}

int fail(const char* what) {
  std::fprintf(stderr, "velmiro_test_window: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: velmiro_test_window <title> <x> <y> <owner pid|self|none>");
  const std::string title = argv[1];
  const auto x = static_cast<std::int16_t>(std::atoi(argv[2]));
  const auto y = static_cast<std::int16_t>(std::atoi(argv[3]));
  constexpr std::uint16_t kWidth = 300;
  constexpr std::uint16_t kHeight = 200;
  constexpr int kMapRetryMs = 500;

  std::unique_ptr<xcb_connection_t, ConnectionDeleter> owned(xcb_connect(nullptr, nullptr));
  xcb_connection_t* c = owned.get();
  if (xcb_connection_has_error(c) != 0) return fail("cannot connect to the X server");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  const xcb_window_t window = xcb_generate_id(c);
  const std::array<std::uint32_t, 2> values{screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, x, y, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values.data());

  const std::string owner = argv[4];
  if (owner != "none") {
    const std::uint32_t pid = owner == "self"
                                  ? static_cast<std::uint32_t>(getpid())
                                  : static_cast<std::uint32_t>(std::atol(owner.c_str()));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const char wmClass[] = "velmiro-test\0VelmiroTest";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof wmClass, wmClass);
  // flags = InputHint | StateHint, input = True, initial_state = NormalState; the rest unset.
  const std::array<std::uint32_t, 9> hints{(1u << 0) | (1u << 1), 1, 1, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                      hints.size(), hints.data());
  // WM_NORMAL_HINTS with USPosition | USSize, so the window manager keeps the test's layout.
  std::array<std::uint32_t, 18> sizeHints{};
  sizeHints[0] = (1u << 0) | (1u << 1);
  sizeHints[1] = static_cast<std::uint32_t>(x);
  sizeHints[2] = static_cast<std::uint32_t>(y);
  sizeHints[3] = kWidth;
  sizeHints[4] = kHeight;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, sizeHints.size(), sizeHints.data());

  const xcb_atom_t wmProtocols = atom(c, "WM_PROTOCOLS");
  const xcb_atom_t wmDelete = atom(c, "WM_DELETE_WINDOW");
  const xcb_atom_t wmTakeFocus = atom(c, "WM_TAKE_FOCUS");
  const std::array<xcb_atom_t, 2> protocols{wmDelete, wmTakeFocus};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wmProtocols, XCB_ATOM_ATOM, 32,
                      protocols.size(), protocols.data());

  xcb_map_window(c, window);
  xcb_flush(c);

  std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                            pollfd{STDIN_FILENO, POLLIN, 0}};
  bool announced = false;
  for (;;) {
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
          if (!announced) {
            std::printf("%u\n", window);
            std::fflush(stdout);
            announced = true;
          }
          break;
        case XCB_CLIENT_MESSAGE: {
          const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event.get());
          if (message->type != wmProtocols) break;
          if (message->data.data32[0] == wmDelete) return 0;
          if (message->data.data32[0] == wmTakeFocus) {
            // What a toolkit does for a focusable window: take the focus it was offered.
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, message->data.data32[1]);
            xcb_flush(c);
          }
          break;
        }
        default:
          break;
      }
    }
    if (xcb_connection_has_error(c) != 0) return fail("lost the X connection");
    const int ready = poll(fds.data(), fds.size(), announced ? -1 : kMapRetryMs);
    if (ready == 0) {
      // A window manager that is still starting can drop the map request; ask again.
      xcb_map_window(c, window);
      xcb_flush(c);
      continue;
    }
    if (ready < 0) continue;
    if (fds[1].revents != 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
