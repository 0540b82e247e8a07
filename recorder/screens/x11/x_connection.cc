#include "recorder/screens/x11/x_connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pellora::x11 {

namespace {

constexpr const char* kAtomNames[] = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "WM_STATE",
};
static_assert(std::size(kAtomNames) == static_cast<size_t>(Atom::count));

// Opened at most once per process; after a failed open or a loss there is no display.
struct ProcessConnection {
  std::unique_ptr<Connection> connection;
  bool tried = false;
  std::function<void()> lostHandler;
};

ProcessConnection& processConnection() {
  static ProcessConnection instance;
  return instance;
}

// The GSource with the connection it serves.
struct XSource {
  GSource base;
  Connection* connection;
};

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void later(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(work)),
                  deleteWork);
}

unsigned afterMs(unsigned ms, std::function<void()> work) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runOnce,
                            new std::function<void()>(std::move(work)), deleteWork);
}

std::string errorText(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  const std::string name = error.error_code < std::size(kNames)
                               ? kNames[error.error_code]
                               : "error " + std::to_string(error.error_code);
  return name + " (request " + std::to_string(error.major_code) + "." +
         std::to_string(error.minor_code) + ", resource " + std::to_string(error.resource_id) + ")";
}

Connection* Connection::get() {
  ProcessConnection& process = processConnection();
  if (!process.tried) {
    process.tried = true;
    std::unique_ptr<Connection> connection(new Connection());
    if (connection->open()) process.connection = std::move(connection);
  }
  Connection* connection = process.connection.get();
  return connection != nullptr && !connection->lost_ ? connection : nullptr;
}

void Connection::setLostHandler(std::function<void()> handler) {
  processConnection().lostHandler = std::move(handler);
}

Connection::~Connection() {
  if (fdTag_ != nullptr && source_ && !g_source_is_destroyed(source_.get())) {
    g_source_remove_unix_fd(source_.get(), fdTag_);
  }
}

bool Connection::open() {
  int screenNumber = 0;
  connection_.reset(xcb_connect(nullptr, &screenNumber));
  if (!connection_ || xcb_connection_has_error(connection_.get()) != 0) return false;
  xcb_connection_t* c = connection_.get();

  const xcb_setup_t* setup = xcb_get_setup(c);
  lsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  root_ = screens.data->root;

  // Atoms and extension versions are asked for together and collected after one round trip.
  xcb_intern_atom_cookie_t atomCookies[std::size(kAtomNames)];
  for (size_t i = 0; i < std::size(kAtomNames); ++i) {
    atomCookies[i] =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_res_id);
  for (size_t i = 0; i < std::size(kAtomNames); ++i) {
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, atomCookies[i], nullptr));
    atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  if (xcb_get_extension_data(c, &xcb_composite_id)->present) {
    xcb::Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    hasComposite_ = version && (version->major_version > 0 || version->minor_version >= 2);
  }
  if (const auto* damage = xcb_get_extension_data(c, &xcb_damage_id); damage->present) {
    xcb::Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    hasDamage_ = version != nullptr;
    damageEventBase_ = damage->first_event;
  }
  if (xcb_get_extension_data(c, &xcb_shm_id)->present) {
    xcb::Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    sharedMemory_ = SharedMemoryUse(version != nullptr);
  }
  if (xcb_get_extension_data(c, &xcb_randr_id)->present) {
    xcb::Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    hasRandrMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (xcb_get_extension_data(c, &xcb_res_id)->present) {
    xcb::Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    hasResource_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }

  static GSourceFuncs funcs = {prepare, check, dispatchSource, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(XSource));
  reinterpret_cast<XSource*>(source)->connection = this;
  fdTag_ = g_source_add_unix_fd(source, xcb_get_file_descriptor(c),
                                static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_attach(source, nullptr);
  source_.reset(source);
  return true;
}

uint8_t Connection::bitsPerPixel(uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_.get());
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

void Connection::addListener(Listener* listener) { listeners_.push_back(listener); }

void Connection::removeListener(Listener* listener) { std::erase(listeners_, listener); }

std::vector<uint32_t> Connection::cardinals(xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type) {
  xcb_connection_t* c = connection_.get();
  xcb::Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return {values, values + count};
}

gboolean Connection::prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  Connection* self = reinterpret_cast<XSource*>(source)->connection;
  xcb_connection_t* c = self->connection_.get();
  // Requests made by the main thread since the last iteration go out now; events that XCB
  // already read while waiting for a reply would not wake the poll, so they are taken here.
  xcb_flush(c);
  if (!self->queued_) self->queued_.reset(xcb_poll_for_queued_event(c));
  return self->queued_ != nullptr || xcb_connection_has_error(c) != 0;
}

gboolean Connection::check(GSource* source) {
  Connection* self = reinterpret_cast<XSource*>(source)->connection;
  return self->queued_ != nullptr || g_source_query_unix_fd(source, self->fdTag_) != 0 ||
         xcb_connection_has_error(self->connection_.get()) != 0;
}

gboolean Connection::dispatchSource(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<XSource*>(source)->connection->dispatch();
  return G_SOURCE_CONTINUE;
}

void Connection::dispatch() {
  xcb_connection_t* c = connection_.get();
  for (;;) {
    xcb::Event event = queued_ ? std::move(queued_) : xcb::Event(xcb_poll_for_event(c));
    if (!event) break;
    // Errors of unchecked requests land here; they are expected when a window vanishes
    // between two requests and need no handling.
    if (event->response_type == 0) continue;
    // A listener may remove itself or another one while handling.
    const std::vector<Listener*> current = listeners_;
    for (Listener* listener : current) {
      if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
        listener->handle(*event);
      }
    }
  }
  if (xcb_connection_has_error(c) != 0) markLost();
}

void Connection::markLost() {
  if (lost_) return;
  lost_ = true;
  g_source_destroy(source_.get());
  // At once, from this dispatch: a timer due in the same iteration must not see a display
  // that merely looks empty before the session hears that it is gone.
  if (const auto handler = processConnection().lostHandler) handler();
}

}  // namespace pellora::x11
