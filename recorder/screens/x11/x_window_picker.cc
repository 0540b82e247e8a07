/*
 * Lets the user choose a window on the X display by clicking it. `present` grabs the pointer with
 * a crosshair cursor, grabs the keyboard, and registers the picker as a connection listener;
 * `handle` then turns a left press and its release into a pick, while a right click or Escape
 * cancels. A pick maps the top-level window under the pointer down to the client window that
 * carries WM_STATE and reads its size, pid and class. `release` drops the grabs and the listener
 * and must run before the observer hears anything. `XWindowScreenshots` reads a picked window
 * once, on the main loop.
 */
#include "recorder/screens/x11/x_window_picker.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "recorder/screens/image.h"
#include "recorder/screens/jpeg_writer.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/x11/x_system_screens.h"
#include "recorder/screens/x11/x_window_list.h"
#include "recorder/screens/x11/x_window_reader.h"

namespace pellora::x11 {

namespace {

constexpr std::string_view kDomain = "pellora.screens.x11";
constexpr uint32_t kEscapeKeysym = 0xff1b;
// Glyphs of the standard "cursor" font: the crosshair and its mask.
constexpr uint16_t kCrosshairGlyph = 34;
constexpr uint8_t kLeftButton = 1;
constexpr uint8_t kRightButton = 3;

// Turns a non-success grab status into a reason for the observer. `device` is either "pointer" or
// "keyboard".
std::string grabStatusText(std::string_view device, uint8_t status) {
  switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "another program holds the " + std::string(device);
    case XCB_GRAB_STATUS_FROZEN:
      return "the " + std::string(device) + " is frozen by another program's grab";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "the screen is not viewable";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "the " + std::string(device) + " was grabbed more recently";
    default:
      return "the " + std::string(device) + " could not be grabbed (status " +
             std::to_string(status) + ")";
  }
}

// Wraps a start failure in this back end's domain with code -1.
std::exception_ptr startFailure(std::string description) {
  return std::make_exception_ptr(StreamFailure(std::string(kDomain), -1, std::move(description)));
}

// Asks for zero bytes of WM_STATE: only the reply's type matters, and XCB_ATOM_NONE means the
// property is absent.
bool hasWmState(Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.raw();
  xcb::Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c,
                             xcb_get_property(c, 0, window, connection.atom(Atom::wmState),
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                             nullptr));
  return reply && reply->type != XCB_ATOM_NONE;
}

// The class part of WM_CLASS ("instance\0class\0"), when set and not empty.
std::optional<std::string> windowClass(Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.raw();
  xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  if (!reply || reply->format != 8) return std::nullopt;
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const std::string both(value, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  // For "xterm\0XTerm\0", the split is at 5 and the name becomes "XTerm". A value with no NUL at
  // all yields nothing.
  const size_t split = both.find('\0');
  if (split == std::string::npos) return std::nullopt;
  std::string name = both.substr(split + 1);
  if (const size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

// Searches breadth first from the top-level window (often a window manager frame), so the
// shallowest descendant carrying WM_STATE wins. Each level costs one round trip per window.
xcb_window_t clientWindowOf(Connection& connection, xcb_window_t topLevel) {
  xcb_connection_t* c = connection.raw();
  std::deque<xcb_window_t> queue{topLevel};
  while (!queue.empty()) {
    const xcb_window_t window = queue.front();
    queue.pop_front();
    if (hasWmState(connection, window)) return window;
    xcb::Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) continue;  // gone meanwhile
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Children go to the back of the queue, so siblings are checked before grandchildren.
    queue.insert(queue.end(), children, children + xcb_query_tree_children_length(tree.get()));
  }
  // No descendant has WM_STATE, so the top-level window itself is picked.
  return topLevel;
}

// The content rect is left at its default when geometry fails. The pid and application name stay
// absent when their properties are missing.
PickedWindow pickedWindow(Connection& connection, xcb_window_t client) {
  xcb_connection_t* c = connection.raw();
  PickedWindow picked;
  picked.windowID = client;
  xcb::Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, client), nullptr));
  if (geometry) picked.contentRect = {0, 0, double(geometry->width), double(geometry->height)};
  picked.pid = windowPid(connection, client);
  picked.applicationName = windowClass(connection, client);
  return picked;
}

XWindowPicker::~XWindowPicker() { release(); }

void XWindowPicker::present(std::shared_ptr<Observer> observer) {
  // Presenting again first drops any earlier grabs, listener and cursor.
  release();
  observer_ = std::move(observer);
  connection_ = Connection::get();
  if (connection_ == nullptr) {
    observer_->pickerDidFailToStart(startFailure("there is no X display"));
    return;
  }
  xcb_connection_t* c = connection_->raw();
  const xcb_window_t root = connection_->root();

  const uint32_t font = xcb_generate_id(c);
  // The cursor keeps its glyphs once it is created, so the font can be closed right away.
  xcb_open_font(c, font, 6, "cursor");
  const uint32_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, kCrosshairGlyph, kCrosshairGlyph + 1, 0, 0, 0,
                          0xffff, 0xffff, 0xffff);
  xcb_close_font(c, font);
  cursor_ = CursorId(c, cursor);

  // Events of the grabs come to this client only, reported on the root: `child` names the
  // top-level window under the pointer at the moment of the press.
  const auto pointerCookie = xcb_grab_pointer(
      c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
      XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor, XCB_CURRENT_TIME);
  // Both grabs are sent before either reply is read, which makes one round trip.
  const auto keyboardCookie =
      xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb::Reply<xcb_grab_pointer_reply_t> pointer(xcb_grab_pointer_reply(c, pointerCookie, nullptr));
  xcb::Reply<xcb_grab_keyboard_reply_t> keyboard(
      xcb_grab_keyboard_reply(c, keyboardCookie, nullptr));
  const bool pointerHeld = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
  const bool keyboardHeld = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
  // On a partial grab the held device is let go, so a failed start leaves nothing grabbed. `open_`
  // stays false, which means `release` does nothing later.
  if (!pointerHeld || !keyboardHeld) {
    if (pointerHeld) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    if (keyboardHeld) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    cursor_.reset();
    xcb_flush(c);
    std::string reason;
    std::optional<uint8_t> status;
    if (!pointerHeld) {
      if (pointer) status = pointer->status;
      reason = status ? grabStatusText("pointer", *status) : "the pointer could not be grabbed";
    } else {
      if (keyboard) status = keyboard->status;
      reason = status ? grabStatusText("keyboard", *status) : "the keyboard could not be grabbed";
    }
    // Another client's grab (active, or one that froze the device) is let go of sooner or
    // later; the caller may present the picker again.
    const bool busy = status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
    // A busy grab is reported as input busy, so the caller can retry. Any other status, or a
    // missing reply, is a plain start failure.
    observer_->pickerDidFailToStart(busy ? std::make_exception_ptr(StreamFailure::inputBusy(reason))
                                         : startFailure(std::move(reason)));
    return;
  }
  // Escape keycodes are read once per presentation, from the current keyboard mapping.
  escape_ = escapeKeycodes();
  open_ = true;
  // Registering last means events reach `handle` only once both grabs are held.
  connection_->addListener(this);
}

void XWindowPicker::dismiss() {
  release();
  observer_.reset();
}

// Guarded by `open_`, so the destructor, `dismiss` and the event paths can each call it in any
// order. Only the first call does anything.
void XWindowPicker::release() {
  if (!open_) return;
  open_ = false;
  pressed_.reset();
  // The connection object outlives its loss; a lost one has no grabs left to let go of and
  // ignores requests.
  connection_->removeListener(this);
  xcb_connection_t* c = connection_->raw();
  if (!connection_->lost()) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  }
  cursor_.reset();
  xcb_flush(c);
}

std::vector<xcb_keycode_t> XWindowPicker::escapeKeycodes() const {
  xcb_connection_t* c = connection_->raw();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb::Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
  std::vector<xcb_keycode_t> keycodes;
  if (!mapping || mapping->keysyms_per_keycode == 0) return keycodes;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  for (int i = 0; i < total; ++i) {
    if (keysyms[i] == kEscapeKeysym) {
      // Keysyms come in rows of `keysyms_per_keycode`. With 7 per keycode and min_keycode 8, index
      // 63 is keycode 8 + 63/7 = 17.
      keycodes.push_back(
          static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode));
    }
  }
  return keycodes;
}

void XWindowPicker::handle(const xcb_generic_event_t& event) {
  if (!open_) return;
  // The observer may dismiss this picker while it is being called.
  const std::shared_ptr<Observer> observer = observer_;
  // Masking with 0x7f clears the sent-event bit, so synthetic events are handled like real ones.
  switch (event.response_type & 0x7f) {
    case XCB_BUTTON_PRESS: {
      const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(event);
      if (press.detail == kRightButton) {
        release();
        observer->pickerDidCancel();
      } else if (press.detail == kLeftButton) {
        // A press on the bare desktop chooses nothing; the picker stays open.
        if (press.child == XCB_NONE) {
          pressed_.reset();
        } else {
          // The client window is looked up at the press, not the release, so moving the pointer
          // before letting go still picks the window that was pressed.
          pressed_ = clientWindowOf(*connection_, press.child);
        }
      }
      break;
    }
    case XCB_BUTTON_RELEASE: {
      const auto& up = reinterpret_cast<const xcb_button_release_event_t&>(event);
      // A release with no recorded press, such as one after a press on the desktop or of another
      // button, does nothing.
      if (up.detail != kLeftButton || !pressed_) break;
      // The window is described while the connection is still used by the picker, then the grabs
      // are dropped before the observer hears of the pick.
      PickedWindow picked = pickedWindow(*connection_, *pressed_);
      release();
      observer->pickerDidPick(std::move(picked));
      break;
    }
    case XCB_KEY_PRESS: {
      const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
      if (std::find(escape_.begin(), escape_.end(), key.detail) != escape_.end()) {
        release();
        observer->pickerDidCancel();
      }
      break;
    }
    default:
      break;
  }
}

// Runs on the main loop through `later`. It reads through Composite when the server has it, and
// otherwise from the screen. Every error, including a JPEG writer that returns nothing, reaches
// `done` as a failure with no image.
void XWindowScreenshots::captureImage(const PickedWindow& window, const ScreenshotConfiguration&,
                                      Completion done) {
  // The window is read at its size now, which the configuration was made from; the answer
  // comes later, as the interface promises.
  later([id = window.windowID, done = std::move(done)] {
    std::optional<Image> image;
    std::exception_ptr failure;
    try {
      Connection* connection = Connection::get();
      if (connection == nullptr) {
        throw StreamFailure(std::string(kDomain), -1, "there is no X display");
      }
      const std::shared_ptr<const PixelBuffer> buffer =
          connection->hasComposite() ? captureWindowNow(id) : readOnScreen(*connection, id);
      image = JpegWriter::image(*buffer, buffer->bounds());
      if (!image) {
        throw StreamFailure(std::string(kDomain), -1,
                            "the window could not be captured: it has no pixels");
      }
    } catch (...) {
      image.reset();
      failure = std::current_exception();
    }
    done(std::move(image), failure);
  });
}

}  // namespace pellora::x11
