#include "native/velmiro/input_hint.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velmiro {
namespace {

// Replies, errors and events from XCB are malloc'd and owned by the caller.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// WM_HINTS is nine CARD32 words: flags, input, initial_state, icon_pixmap, icon_window, icon_x,
// icon_y, icon_mask, window_group. Bit 0 of flags says the input word is meaningful.
constexpr std::uint32_t kHintsWords = 9;
constexpr std::size_t kFlags = 0;
constexpr std::size_t kInput = 1;
constexpr std::uint32_t kInputHintFlag = 1u << 0;
// Far more than any real client lists; a longer list is left alone rather than cut short.
constexpr std::uint32_t kMaxProtocols = 1024;

struct Connection {
  xcb_connection_t* xcb = nullptr;
  xcb_atom_t wmProtocols = XCB_ATOM_NONE;
  xcb_atom_t wmTakeFocus = XCB_ATOM_NONE;
};

// Guards `shared`; held for the whole of each exported call.
std::mutex lock;
Connection shared;

xcb_atom_t internAtom(xcb_connection_t* xcb, std::string_view name) {
  const auto cookie = xcb_intern_atom(xcb, /*only_if_exists=*/0,
                                      static_cast<std::uint16_t>(name.size()), name.data());
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(xcb, cookie, nullptr));
  if (!reply) return XCB_ATOM_NONE;
  return reply->atom;
}

// Caller holds `lock`. Null when no X server can be reached.
const Connection* connection() {
  if (shared.xcb != nullptr && xcb_connection_has_error(shared.xcb) != 0) {
    xcb_disconnect(shared.xcb);
    shared = {};
  }
  if (shared.xcb == nullptr) {
    // xcb_connect always returns an object, which needs xcb_disconnect even when it failed.
    xcb_connection_t* xcb = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(xcb) != 0) {
      xcb_disconnect(xcb);
      return nullptr;
    }
    Connection fresh{xcb, internAtom(xcb, "WM_PROTOCOLS"), internAtom(xcb, "WM_TAKE_FOCUS")};
    if (fresh.wmProtocols == XCB_ATOM_NONE || fresh.wmTakeFocus == XCB_ATOM_NONE) {
      xcb_disconnect(xcb);
      return nullptr;
    }
    shared = fresh;
  }
  // The connection selects no events, but the server sends a few (MappingNotify) to every
  // client regardless; drop them so the queue cannot grow for the life of the process.
  while (XcbPtr<xcb_generic_event_t>(xcb_poll_for_event(shared.xcb))) {
  }
  return &shared;
}

struct Words {
  std::vector<std::uint32_t> values;
  bool complete = true;  // false when the property holds more than the words asked for
};

// A 32-bit property's first `maxWords` words: nullopt when the window does not exist (or another
// X error), no words when the property is absent or not of the expected type and format.
std::optional<Words> readWords(xcb_connection_t* xcb, xcb_window_t window, xcb_atom_t property,
                               xcb_atom_t type, std::uint32_t maxWords) {
  const auto cookie = xcb_get_property(xcb, /*_delete=*/0, window, property, type, 0, maxWords);
  xcb_generic_error_t* rawError = nullptr;
  XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(xcb, cookie, &rawError));
  XcbPtr<xcb_generic_error_t> error(rawError);
  if (!reply || error) return std::nullopt;
  if (reply->type != type || reply->format != 32) return Words{};
  const auto* first = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  return Words{{first, first + count}, reply->bytes_after == 0};
}

bool writeWords(xcb_connection_t* xcb, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                const std::vector<std::uint32_t>& words) {
  const auto cookie =
      xcb_change_property_checked(xcb, XCB_PROP_MODE_REPLACE, window, property, type, 32,
                                  static_cast<std::uint32_t>(words.size()), words.data());
  return !XcbPtr<xcb_generic_error_t>(xcb_request_check(xcb, cookie));
}

}  // namespace

bool preventActivation(std::uint32_t window) {
  const std::lock_guard guard(lock);
  const Connection* x = connection();
  if (x == nullptr) return false;

  const auto hints = readWords(x->xcb, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kHintsWords);
  if (!hints) return false;
  // A missing or short (pre-ICCCM 1.0) property is completed with zeros: none of the absent
  // fields has its flag set, so the zeros mean nothing to a window manager. Words past the
  // ninth have no meaning and are dropped.
  std::vector<std::uint32_t> marked = hints->values;
  marked.resize(kHintsWords, 0);
  marked[kFlags] |= kInputHintFlag;
  marked[kInput] = 0;
  if (!writeWords(x->xcb, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, marked)) return false;

  // With WM_TAKE_FOCUS listed, a False input hint still means "globally active": the window
  // manager would offer the focus and the client may take it.
  const auto protocols = readWords(x->xcb, window, x->wmProtocols, XCB_ATOM_ATOM, kMaxProtocols);
  if (!protocols || !protocols->complete) return false;
  std::vector<std::uint32_t> kept = protocols->values;
  std::erase(kept, x->wmTakeFocus);
  if (kept.size() == protocols->values.size()) return true;
  return writeWords(x->xcb, window, x->wmProtocols, XCB_ATOM_ATOM, kept);
}

bool preventsActivation(std::uint32_t window) {
  const std::lock_guard guard(lock);
  const Connection* x = connection();
  if (x == nullptr) return false;
  const auto hints = readWords(x->xcb, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kHintsWords);
  return hints && hints->values.size() > kInput && (hints->values[kFlags] & kInputHintFlag) != 0 &&
         hints->values[kInput] == 0;
}

}  // namespace velmiro
