/*
 * Holds systemd-logind "delay" inhibitors on sleep and shutdown over D-Bus for recording activity.
 * begin opens a fresh bus connection on each call, calls logind's Inhibit, and files the returned
 * fd under a new token. end drops that fd.
 */
#include "recorder/capture/logind/logind_activity.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "recorder/capture/system_services.h"
#include "recorder/common/glib_ptr.h"

namespace pellora {

namespace {

constexpr int callTimeoutMs = 2000;

GObjectPtr<GDBusConnection> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  if (address.empty()) {
    connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  } else {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  // A connection error is only freed; a null connection makes begin hand out a token holding no
  // inhibitor.
  const GErrorPtr owned(error);
  return GObjectPtr<GDBusConnection>(connection);
}

// The inhibitor fd; holds nothing when logind is not there or refuses.
UniqueFd inhibit(GDBusConnection* connection, const std::string& reason) {
  GUnixFDList* fdsOut = nullptr;
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "shutdown:sleep", "Pellora", reason.c_str(), "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &fdsOut, nullptr,
      &error));
  const GErrorPtr ownedError(error);
  const GObjectPtr<GUnixFDList> fds(fdsOut);
  // The reply's handle is an index into the fd list, not an fd, so it is bounds-checked before
  // use.
  if (!reply || !fds) return {};
  gint32 handle = -1;
  g_variant_get(reply.get(), "(h)", &handle);
  if (handle < 0 || handle >= g_unix_fd_list_get_length(fds.get())) return {};
  // g_unix_fd_list_get duplicates the fd, so the list can be freed while the token keeps its own
  // copy.
  return UniqueFd(g_unix_fd_list_get(fds.get(), handle, nullptr));
}

}  // namespace

SystemActivity::SystemActivity(std::string busAddress) : busAddress_(std::move(busAddress)) {}

ActivityStarting::Token SystemActivity::begin(std::uint64_t /*options*/,
                                              const std::string& reason) {
  // Tokens start at 1 and advance whether or not an inhibitor is held, so each begin returns a
  // distinct token.
  const Token token = nextToken_++;
  if (auto connection = connect(busAddress_)) {
    if (UniqueFd fd = inhibit(connection.get(), reason)) inhibitors_[token] = std::move(fd);
  }
  return token;
}

void SystemActivity::end(Token token) {
  const auto found = inhibitors_.find(token);
  // Closing the fd releases the inhibitor.
  if (found != inhibitors_.end()) inhibitors_.erase(found);
}

std::unique_ptr<ActivityStarting> makeSystemActivity() {
  return std::make_unique<SystemActivity>();
}

}  // namespace pellora
