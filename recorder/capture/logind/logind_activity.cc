#include "recorder/capture/linux/logind_activity.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>

namespace pellora {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

constexpr int callTimeoutMs = 2000;

std::unique_ptr<GDBusConnection, ObjectUnref> connect(const std::string& address) {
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
  std::unique_ptr<GError, ErrorFree> owned(error);
  return std::unique_ptr<GDBusConnection, ObjectUnref>(connection);
}

// The inhibitor fd, or -1 when logind is not there or refuses.
int inhibit(GDBusConnection* connection, const std::string& reason) {
  GUnixFDList* fdsOut = nullptr;
  GError* error = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "shutdown:sleep", "Pellora", reason.c_str(), "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &fdsOut, nullptr,
      &error));
  std::unique_ptr<GError, ErrorFree> ownedError(error);
  std::unique_ptr<GUnixFDList, ObjectUnref> fds(fdsOut);
  if (!reply || !fds) return -1;
  gint32 handle = -1;
  g_variant_get(reply.get(), "(h)", &handle);
  if (handle < 0 || handle >= g_unix_fd_list_get_length(fds.get())) return -1;
  return g_unix_fd_list_get(fds.get(), handle, nullptr);
}

}  // namespace

SystemActivity::SystemActivity(std::string busAddress) : busAddress_(std::move(busAddress)) {}

SystemActivity::~SystemActivity() {
  for (const auto& [token, fd] : inhibitors_) close(fd);
}

ActivityStarting::Token SystemActivity::begin(std::uint64_t /*options*/,
                                              const std::string& reason) {
  const Token token = nextToken_++;
  if (auto connection = connect(busAddress_)) {
    const int fd = inhibit(connection.get(), reason);
    if (fd >= 0) inhibitors_[token] = fd;
  }
  return token;
}

void SystemActivity::end(Token token) {
  const auto found = inhibitors_.find(token);
  if (found == inhibitors_.end()) return;
  close(found->second);
  inhibitors_.erase(found);
}

}  // namespace pellora
