/*
 * Lists and describes client windows for the X back end. `clientWindows` finds candidates, from
 * the live window manager's client list or else from the root's mapped children. `windowPid` and
 * `windowTitle` read single windows, while `XWindowList::windows` runs the same reads in batches:
 * it keeps only windows whose owner pid was asked for, then sorts them into layers.
 * `XShareableWindows` checks ids against their current geometry and always answers through
 * `later`. Every function returns empty when there is no display.
 */
#include "recorder/screens/x11/x_window_list.h"

#include <xcb/res.h>

#include <algorithm>

namespace pellora::x11 {

namespace {

// True only when the root's _NET_SUPPORTING_WM_CHECK names a window whose own property of that
// name names itself.
bool windowManagerAlive(Connection& connection) {
  const xcb_atom_t check = connection.atom(Atom::netSupportingWmCheck);
  const std::vector<uint32_t> rootCheck =
      connection.cardinals(connection.root(), check, XCB_ATOM_WINDOW);
  // No check window on the root means there is no EWMH window manager, so the caller walks the
  // root's children instead.
  if (rootCheck.empty()) return false;
  // A stale property left by a window manager that died points at a window that is gone or
  // no longer points at itself.
  const std::vector<uint32_t> selfCheck =
      connection.cardinals(rootCheck[0], check, XCB_ATOM_WINDOW);
  return !selfCheck.empty() && selfCheck[0] == rootCheck[0];
}

// Treats each byte as a Latin-1 code point: bytes below 0x80 are kept as they are, and higher ones
// become two bytes. For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
std::string latin1ToUtf8(const uint8_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Prefers a non-empty 8-bit UTF8_STRING _NET_WM_NAME. If that is missing, of the wrong type or
// empty, it falls back to an 8-bit WM_NAME.
std::optional<std::string> titleOf(Connection& connection, xcb_get_property_reply_t* netName,
                                   xcb_get_property_reply_t* wmName) {
  if (netName != nullptr && netName->format == 8 &&
      netName->type == connection.atom(Atom::utf8String)) {
    const int length = xcb_get_property_value_length(netName);
    if (length > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(netName)),
                         static_cast<size_t>(length));
    }
  }
  // WM_NAME is asked for with any type: UTF8_STRING is kept as it is, and any other type is read
  // as Latin-1. An empty value gives no title.
  if (wmName != nullptr && wmName->format == 8) {
    const int length = xcb_get_property_value_length(wmName);
    if (length <= 0) return std::nullopt;
    const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(wmName));
    if (wmName->type == connection.atom(Atom::utf8String)) {
      return std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
    }
    return latin1ToUtf8(value, static_cast<size_t>(length));
  }
  return std::nullopt;
}

// `longs` counts 32-bit units from offset 0, so 1024 allows up to 4096 bytes. The property is
// never deleted on read.
xcb_get_property_cookie_t askProperty(Connection& connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, uint32_t longs) {
  return xcb_get_property(connection.raw(), 0, window, property, type, 0, longs);
}

// Uses the first 32-bit CARDINAL of _NET_WM_PID when the reply has at least 4 bytes. Otherwise it
// asks the X-Resource extension, which costs one more round trip.
std::optional<int32_t> pidOf(Connection& connection, xcb_get_property_reply_t* reply,
                             xcb_window_t window) {
  if (reply != nullptr && reply->format == 32 && reply->type == XCB_ATOM_CARDINAL &&
      xcb_get_property_value_length(reply) >= 4) {
    return static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(reply)));
  }
  // Without the X-Resource extension, a window that lacks _NET_WM_PID has no known owner.
  if (!connection.hasResource()) return std::nullopt;
  xcb_connection_t* c = connection.raw();
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb::Reply<xcb_res_query_client_ids_reply_t> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!ids) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    // Takes the first returned id whose mask includes the local client pid and that carries at
    // least one value.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<xcb_window_t> clientWindows(Connection& connection) {
  std::vector<xcb_window_t> windows;
  if (windowManagerAlive(connection)) {
    windows = connection.cardinals(connection.root(), connection.atom(Atom::netClientListStacking),
                                   XCB_ATOM_WINDOW);
    if (windows.empty()) {
      windows = connection.cardinals(connection.root(), connection.atom(Atom::netClientList),
                                     XCB_ATOM_WINDOW);
    }
    std::reverse(windows.begin(), windows.end());  // the lists run bottom to top
    return windows;
  }
  // No live window manager: the root's children come back bottom to top, and only viewable ones
  // are kept.
  xcb_connection_t* c = connection.raw();
  xcb::Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<size_t>(count));
  // All attribute requests are sent before any reply is read, so there is one round trip in all
  // rather than one per child.
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
  // Walking from the last child to the first gives the topmost window first, matching the order of
  // the window manager's list.
  for (int i = count - 1; i >= 0; --i) {
    xcb::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, cookies[static_cast<size_t>(i)], nullptr));
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
      windows.push_back(children[i]);
    }
  }
  return windows;
}

std::optional<int32_t> windowPid(Connection& connection, xcb_window_t window) {
  xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection.raw(),
      askProperty(connection, window, connection.atom(Atom::netWmPid), XCB_ATOM_CARDINAL, 1),
      nullptr));
  return pidOf(connection, reply.get(), window);
}

std::optional<std::string> windowTitle(Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.raw();
  auto netCookie = askProperty(connection, window, connection.atom(Atom::netWmName),
                               connection.atom(Atom::utf8String), 1024);
  auto wmCookie =
      askProperty(connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024);
  xcb::Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, netCookie, nullptr));
  xcb::Reply<xcb_get_property_reply_t> wmName(xcb_get_property_reply(c, wmCookie, nullptr));
  return titleOf(connection, netName.get(), wmName.get());
}

// Runs in two stages. It first filters by owner pid, then fetches titles, type, attributes and
// geometry for the windows that are kept. The result stays in front-to-back order.
std::vector<WindowInfo> XWindowList::windows(const std::unordered_set<int32_t>& pids) {
  Connection* connection = Connection::get();
  // An empty pid set matches nothing, so no requests are sent.
  if (connection == nullptr || pids.empty()) return {};
  xcb_connection_t* c = connection->raw();
  const std::vector<xcb_window_t> all = clientWindows(*connection);

  // Every question is sent before the first answer is read: one round trip per stage.
  std::vector<xcb_get_property_cookie_t> pidCookies;
  pidCookies.reserve(all.size());
  for (xcb_window_t window : all) {
    pidCookies.push_back(
        askProperty(*connection, window, connection->atom(Atom::netWmPid), XCB_ATOM_CARDINAL, 1));
  }
  std::vector<xcb_window_t> owned;
  std::vector<int32_t> ownedPids;
  // Replies are read in the order the requests were sent. A window with no pid at all is dropped,
  // even when the X-Resource fallback is used.
  for (size_t i = 0; i < all.size(); ++i) {
    xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, pidCookies[i], nullptr));
    const std::optional<int32_t> pid = pidOf(*connection, reply.get(), all[i]);
    if (pid && pids.contains(*pid)) {
      owned.push_back(all[i]);
      ownedPids.push_back(*pid);
    }
  }

  // The five requests sent for each kept window; they are all sent before any reply is read.
  struct Questions {
    xcb_get_property_cookie_t netName, wmName, type;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Questions> questions;
  questions.reserve(owned.size());
  for (xcb_window_t window : owned) {
    questions.push_back({
        askProperty(*connection, window, connection->atom(Atom::netWmName),
                    connection->atom(Atom::utf8String), 1024),
        askProperty(*connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024),
        askProperty(*connection, window, connection->atom(Atom::netWmWindowType), XCB_ATOM_ATOM,
                    32),
        xcb_get_window_attributes(c, window),
        xcb_get_geometry(c, window),
    });
  }
  std::vector<WindowInfo> windows;
  for (size_t i = 0; i < owned.size(); ++i) {
    xcb::Reply<xcb_get_property_reply_t> netName(
        xcb_get_property_reply(c, questions[i].netName, nullptr));
    xcb::Reply<xcb_get_property_reply_t> wmName(
        xcb_get_property_reply(c, questions[i].wmName, nullptr));
    xcb::Reply<xcb_get_property_reply_t> type(
        xcb_get_property_reply(c, questions[i].type, nullptr));
    xcb::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, questions[i].attributes, nullptr));
    xcb::Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, questions[i].geometry, nullptr));
    if (!attributes || !geometry) continue;  // gone since the list was read

    // Layer 0: an ordinary application window, one the window manager handles (anything on
    // its client list, or every top-level window when there is none) whose type is absent,
    // normal or a dialog. Docks, menus, tooltips and override-redirect popups are above it.
    bool ordinaryType = true;
    // Only the first atom of _NET_WM_WINDOW_TYPE decides the layer. A missing or malformed
    // property counts as ordinary.
    if (type && type->format == 32 && xcb_get_property_value_length(type.get()) >= 4) {
      const xcb_atom_t first = *static_cast<const xcb_atom_t*>(xcb_get_property_value(type.get()));
      ordinaryType = first == connection->atom(Atom::netWmWindowTypeNormal) ||
                     first == connection->atom(Atom::netWmWindowTypeDialog);
    }
    // Override-redirect windows bypass the window manager, so they are never layer 0 even when
    // their type is normal.
    const bool ordinary = ordinaryType && attributes->override_redirect == 0;

    WindowInfo info;
    info.id = owned[i];
    info.pid = ownedPids[i];
    info.title = titleOf(*connection, netName.get(), wmName.get());
    // Layer 1 groups every window that is not ordinary; nothing finer is distinguished.
    info.layer = ordinary ? 0 : 1;
    info.width = geometry->width;
    info.height = geometry->height;
    windows.push_back(std::move(info));
  }
  return windows;
}

// Asks for geometry of every id before reading any reply. An id whose reply fails, such as a
// destroyed window, is left out, and the rest are reported at their pixel size with scale 1.
void XShareableWindows::windows(std::set<uint32_t> ids, Completion done) {
  std::vector<ShareableWindow> listed;
  if (Connection* connection = Connection::get()) {
    xcb_connection_t* c = connection->raw();
    std::vector<std::pair<uint32_t, xcb_get_geometry_cookie_t>> cookies;
    for (uint32_t id : ids) cookies.emplace_back(id, xcb_get_geometry(c, id));
    for (const auto& [id, cookie] : cookies) {
      xcb::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, cookie, nullptr));
      if (geometry) listed.push_back({id, double(geometry->width), double(geometry->height), 1});
    }
  }
  // The answer always comes later, as the interface promises.
  later([done = std::move(done), kept = keep(listed, ids)]() mutable {
    done(std::move(kept), nullptr);
  });
}

}  // namespace pellora::x11
