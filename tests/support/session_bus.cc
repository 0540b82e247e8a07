/*
 * Wraps GDBus calls for the session test helpers so that every failure ends in a
 * std::runtime_error. sessionBus opens a private connection; callSync and callAndAwaitSignal run
 * on it; objectPathOf unpacks the object path from an (o) reply. Errors pass through failWith,
 * which builds the message from the GError and frees it.
 */
#include "tests/support/session_bus.h"

#include <cstdlib>
#include <stdexcept>

namespace pellora::testing::session_bus {

[[noreturn]] void failWith(std::string_view what, GError* error) {
  // Taking ownership first frees the GError even though the throw leaves the function; a null
  // error is reported as "?".
  GErrorPtr owned(error);
  throw std::runtime_error(std::string(what) + ": " + (error != nullptr ? error->message : "?"));
}

GObjectPtr<GDBusConnection> sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) throw std::runtime_error("no session bus (DBUS_SESSION_BUS_ADDRESS)");
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) failWith("session bus", error);
  return bus;
}

GVariantPtr callSync(GDBusConnection* bus, const char* name, const std::string& path,
                     const char* interface, const char* method, GVariant* parameters,
                     const char* replyType) {
  GError* error = nullptr;
  GVariantPtr reply(
      g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, parameters,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!reply) failWith(std::string(interface) + "." + method, error);
  return reply;
}

GVariantPtr callAndAwaitSignal(GDBusConnection* bus, const char* sender, const char* interface,
                               const char* member, const std::string& path,
                               const std::function<void()>& call) {
  // A fresh context pushed as the thread default makes the subscription deliver its callback on
  // this context, which only the loop below iterates.
  GMainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  GVariantPtr parameters(nullptr);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, sender, interface, member, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* received,
         gpointer data) {
        auto& seen = *static_cast<GVariantPtr*>(data);
        // Only the first matching signal is kept; any later ones are ignored.
        if (!seen) seen.reset(g_variant_ref(received));
      },
      &parameters, nullptr);
  const auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context.get());
  };
  try {
    call();
  } catch (...) {
    // Undoes the subscription and the context push before rethrowing, so the thread's default
    // context is restored.
    unsubscribe();
    throw;
  }
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  // A non-blocking iteration followed by a 10 ms sleep checks the deadline often; a blocking
  // iteration could wait past it.
  while (!parameters && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(context.get(), FALSE);
    g_usleep(10000);
  }
  unsubscribe();
  // Null when 20 s passed without the signal; callers decide whether that is an error.
  return parameters;
}

std::string objectPathOf(const GVariantPtr& reply) {
  const char* path = nullptr;
  // "&o" borrows the string from the reply, so it is copied into the returned std::string while
  // the reply is still alive.
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

}  // namespace pellora::testing::session_bus
