#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <vector>

#include "recorder/screens/window_picker.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/xcb_server_resources.h"

namespace pellora::x11 {

// The client window that `topLevel` (a child of the root, usually a window manager's frame)
// shows: `topLevel` itself or its first descendant, breadth first, that carries WM_STATE;
// `topLevel` when none does (no window manager, or the client is already gone).
xcb_window_t clientWindowOf(Connection& connection, xcb_window_t topLevel);

// What is known of a client window for the picker's answer: its size in pixels (absent when
// the window is gone), owner pid and WM_CLASS class name.
PickedWindow pickedWindow(Connection& connection, xcb_window_t client);

// A picker over an active grab of the pointer and the keyboard on the root window with a
// crosshair cursor. A left button press chooses the top-level window under the pointer and
// the release answers its client window; a right press or Escape cancels. Any answer lets go
// of the grabs at once, so the person's next click reaches their applications again.
// Main thread only; every observer call is made on the main thread.
class XWindowPicker : public WindowPicker, private Connection::Listener {
 public:
  ~XWindowPicker() override;

  void present(std::shared_ptr<Observer> observer) override;
  void dismiss() override;

 private:
  void handle(const xcb_generic_event_t& event) override;
  std::vector<xcb_keycode_t> escapeKeycodes() const;
  void release();

  Connection* connection_ = nullptr;
  std::shared_ptr<Observer> observer_;
  CursorId cursor_;
  bool open_ = false;
  std::vector<xcb_keycode_t> escape_;
  std::optional<xcb_window_t> pressed_;  // the client under the left press, until its release
};

// One capture of a window's content: through Composite (the client's own pixmap, unaffected
// by windows above it) when the server has it, else a GetImage of the viewable window.
class XWindowScreenshots : public WindowScreenshots {
 public:
  void captureImage(const PickedWindow& window, const ScreenshotConfiguration& configuration,
                    Completion done) override;
};

}  // namespace pellora::x11
