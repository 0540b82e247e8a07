#include "native/velmiro/input_hint.h"

#include <unistd.h>
#include <xcb/res.h>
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
  xcb_atom_t netWmPid = XCB_ATOM_NONE;
  bool hasResource = false;  // X-Resource 1.2: the pid of the client that made a window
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
    Connection fresh{xcb, internAtom(xcb, "WM_PROTOCOLS"), internAtom(xcb, "WM_TAKE_FOCUS"),
                     internAtom(xcb, "_NET_WM_PID"), false};
    const xcb_query_extension_reply_t* resource = xcb_get_extension_data(xcb, &xcb_res_id);
    if (resource != nullptr && resource->present != 0) {
      XcbPtr<xcb_res_query_version_reply_t> version(xcb_res_query_version_reply(
          xcb, xcb_res_query_version(xcb, XCB_RES_MAJOR_VERSION, XCB_RES_MINOR_VERSION), nullptr));
      fresh.hasResource = version && (version->server_major > 1 ||
                                      (version->server_major == 1 && version->server_minor >= 2));
    }
    if (fresh.wmProtocols == XCB_ATOM_NONE || fresh.wmTakeFocus == XCB_ATOM_NONE ||
        fresh.netWmPid == XCB_ATOM_NONE) {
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

// The pid of the X client that made `window`, as the server knows it: nothing for a remote
// client, a server without X-Resource 1.2, or an id no client owns.
std::optional<std::uint32_t> creatorPid(const Connection& x, xcb_window_t window) {
  if (!x.hasResource) return std::nullopt;
  const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_generic_error_t* rawError = nullptr;
  XcbPtr<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(x.xcb, xcb_res_query_client_ids(x.xcb, 1, &spec), &rawError));
  XcbPtr<xcb_generic_error_t> error(rawError);
  if (!reply || error) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) == 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

// Only a window of the calling process is ever read or changed: the handle may name some other
// client's window (the shell drew its panel natively on Wayland and the bytes mean nothing to
// X, or a stale id was reused). The window's own word on its process (_NET_WM_PID, which
// toolkits set on their top-level windows) decides; without it, the pid of the X client that
// made the window. Neither known: not ours.
bool ownedByThisProcess(const Connection& x, xcb_window_t window) {
  const auto pid = readWords(x.xcb, window, x.netWmPid, XCB_ATOM_CARDINAL, 1);
  if (!pid) return false;
  const auto self = static_cast<std::uint32_t>(getpid());
  if (!pid->values.empty()) return pid->values[0] == self;
  const auto creator = creatorPid(x, window);
  return creator && *creator == self;
}

}  // namespace

bool preventActivation(std::uint32_t window) {
  const std::lock_guard guard(lock);
  const Connection* x = connection();
  if (x == nullptr || !ownedByThisProcess(*x, window)) return false;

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
  if (x == nullptr || !ownedByThisProcess(*x, window)) return false;
  const auto hints = readWords(x->xcb, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kHintsWords);
  return hints && hints->values.size() > kInput && (hints->values[kFlags] & kInputHintFlag) != 0 &&
         hints->values[kInput] == 0;
}

}  // namespace velmiro
