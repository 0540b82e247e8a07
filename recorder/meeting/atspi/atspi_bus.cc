#include "recorder/meeting/atspi/atspi_bus.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "recorder/common/session_bus_address.h"
#include "recorder/common/xcb_ptr.h"

namespace pellora::atspi {

namespace {

constexpr int kCallTimeoutMs = 250;

std::optional<std::string> rootWindowAddress() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  int screenNumber = 0;
  xcb::ConnectionPtr connection(xcb_connect(display, &screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t root = screens.data->root;

  const char name[] = "AT_SPI_BUS";
  xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection.get(), xcb_intern_atom(connection.get(), 1, sizeof(name) - 1, name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection.get(),
      xcb_get_property(connection.get(), 0, root, atom->atom, XCB_ATOM_STRING, 0, 4096), nullptr));
  if (!property || property->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(property.get());
  if (length <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                     static_cast<std::size_t>(length));
}

std::optional<std::string> accessibilityBusOfSession() {
  const auto sessionAddress = sessionBusAddress();
  if (!sessionAddress) return std::nullopt;
  GObjectPtr<GDBusConnection> session = connectBus(*sessionAddress);
  if (!session) return std::nullopt;
  GVariantPtr reply(g_dbus_connection_call_sync(
      session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (*address == '\0') return std::nullopt;
  return std::string(address);
}

}  // namespace

std::optional<std::string> findBusAddress() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS")) {
    if (*address != '\0') return std::string(address);
  }
  if (auto address = rootWindowAddress()) return address;
  return accessibilityBusOfSession();
}

GObjectPtr<GDBusConnection> connectBus(const std::string& address,
                                       std::chrono::milliseconds timeout) {
  // The object is made on this thread's default context, where it later reports its closing
  // (the main loop's, in the program). Its opening runs in a GIO worker thread; the
  // completion is posted to a private context that only this function iterates, so no other
  // source of the caller runs meanwhile.
  struct Opening {
    bool finished = false;
    bool opened = false;
  };
  GObjectPtr<GDBusConnection> connection(G_DBUS_CONNECTION(g_object_new(
      G_TYPE_DBUS_CONNECTION, "address", address.c_str(), "flags",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      "exit-on-close", FALSE, nullptr)));
  GMainContextPtr context(g_main_context_new());
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  auto opening = std::make_unique<Opening>();
  g_main_context_push_thread_default(context.get());
  g_async_initable_init_async(
      G_ASYNC_INITABLE(connection.get()), G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Opening*>(data);
        GError* error = nullptr;
        state->opened = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &error);
        GErrorPtr owned(error);
        state->finished = true;
      },
      opening.get());
  g_main_context_pop_thread_default(context.get());

  // At the deadline the cancellable interrupts the worker's blocking socket reads, so the
  // completion follows closely. One more time-out later the wait ends regardless.
  const auto waitUntil = [&](gint64 until) {
    GSourcePtr wake(g_timeout_source_new(
        static_cast<guint>(std::max<gint64>(1, (until - g_get_monotonic_time() + 999) / 1000))));
    g_source_set_callback(
        wake.get(), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake.get(), context.get());
    while (!opening->finished && g_get_monotonic_time() < until) {
      g_main_context_iteration(context.get(), TRUE);
    }
  };
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  waitUntil(deadline);
  if (!opening->finished) {
    g_cancellable_cancel(cancellable.get());
    waitUntil(deadline + timeout.count() * 1000);
  }
  if (!opening->finished) {
    // A worker that ignores its cancellation would post its completion to a context nobody
    // iterates any more: its state is given up (a small leak) rather than waited for.
    static_cast<void>(opening.release());
    return {};
  }
  if (!opening->opened) return {};
  return connection;
}

}  // namespace pellora::atspi
