/*
 * Reads the ScreenCast portal's AvailableSourceTypes synchronously by running a private GLib main
 * context until each asynchronous step has finished. A timeout source on that context cancels the
 * shared cancellable once the budget runs out, so whichever step is pending completes with an
 * error and every wait ends. The bus connection is opened first, the property Get is then made on
 * it, and the boxed reply is unpacked last.
 */
#include "recorder/screens/portal/portal_availability.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "recorder/common/glib_ptr.h"
#include "recorder/common/session_bus_address.h"

namespace pellora::portal {

namespace {

// One asynchronous step at a time on a private main context, all under one cancellable that
// the budget's timer cancels: the caller's main loop (if any) is not run meanwhile.
struct Probe {
  GMainContext* context = nullptr;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  // wait() spins until a callback sets this, then clears it so the next step can reuse the same
  // flag.
  bool finished = false;
  GObjectPtr<GDBusConnection> connection;
  GVariantPtr reply;

  void wait() {
    while (!finished) g_main_context_iteration(context, TRUE);
    finished = false;
  }
};

}  // namespace

std::optional<uint32_t> availableSourceTypes(std::chrono::milliseconds budget) {
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return std::nullopt;

  GMainContextPtr context(g_main_context_new());
  // As thread default, this context receives the callbacks of the async calls below, so they run
  // inside wait(); it is popped once both steps are done.
  g_main_context_push_thread_default(context.get());
  Probe probe;
  probe.context = context.get();
  // The budget's milliseconds are cast to guint; the timer starts here, so connecting and the
  // property call draw on one shared budget.
  GSourcePtr timer(g_timeout_source_new(static_cast<guint>(budget.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      probe.cancellable.get(), nullptr);
  g_source_attach(timer.get(), context.get());

  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, probe.cancellable.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        GError* error = nullptr;
        p->connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
        if (error != nullptr) g_error_free(error);
        p->finished = true;
      },
      &probe);
  probe.wait();

  // A failed or cancelled connection leaves this null, which skips the call and leaves reply null,
  // so the result is nothing. The call itself is given G_MAXINT as its time-out, which leaves the
  // budget timer as the only thing that bounds it.
  if (probe.connection) {
    // The call may start the portal through bus activation; the timer still bounds it.
    g_dbus_connection_call(
        probe.connection.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "AvailableSourceTypes"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, probe.cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Probe*>(data);
          GError* error = nullptr;
          p->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error != nullptr) g_error_free(error);
          p->finished = true;
        },
        &probe);
    probe.wait();
    g_dbus_connection_close_sync(probe.connection.get(), nullptr, nullptr);
  }
  timer.reset();
  g_main_context_pop_thread_default(context.get());

  if (!probe.reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(probe.reply.get(), "(v)", &value);
  GVariantPtr owned(value);
  // A value of any other type gives nothing rather than a misread number.
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value);
}

bool offersWindows(std::chrono::milliseconds budget) {
  const std::optional<uint32_t> types = availableSourceTypes(budget);
  // Only the window bit counts; types 3 give true, 1 gives false.
  return types && (*types & kWindowSources) != 0;
}

}  // namespace pellora::portal
