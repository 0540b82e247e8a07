#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recorder/capture/powerprofiles/background_power_profile.h"
#include "recorder/capture/system_services.h"
#include "recorder/common/glib_ptr.h"

namespace pellora {
namespace {

// The daemon's current name first, then the name older versions own.
constexpr const char* kServices[][2] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
};
constexpr int kTimeoutMs = 500;

std::optional<std::string> profileIn(GVariant* reply) {
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const GVariantPtr owned(value);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

// Shared with the replies in flight, which may outlive the session's source.
struct Cache {
  std::mutex lock;
  std::optional<std::string> profile;  // guarded by lock
  bool refreshing = false;             // main context only
  GObjectPtr<GDBusConnection> bus;
};

// Asks the services in turn, without waiting; the first answer wins.
void refresh(std::shared_ptr<Cache> cache, std::size_t service) {
  if (service >= std::size(kServices)) {
    cache->refreshing = false;
    std::lock_guard guard(cache->lock);
    cache->profile.reset();
    return;
  }
  const auto [name, path] = kServices[service];
  struct Call {
    std::shared_ptr<Cache> cache;
    std::size_t service;
  };
  g_dbus_connection_call(
      cache->bus.get(), name, path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", name, "ActiveProfile"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        g_clear_error(&error);
        if (auto profile = profileIn(reply.get())) {
          call->cache->refreshing = false;
          std::lock_guard guard(call->cache->lock);
          call->cache->profile = std::move(profile);
          return;
        }
        refresh(call->cache, call->service + 1);
      },
      new Call{cache, service});
}

}  // namespace

SystemPower::ProfileSource makeBackgroundPowerProfile() {
  auto cache = std::make_shared<Cache>();
  GError* error = nullptr;
  cache->bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  g_clear_error(&error);
  if (cache->bus) {
    // The first answer before the session's first power line, bounded by the time-out.
    for (const auto& [name, path] : kServices) {
      const GVariantPtr reply(g_dbus_connection_call_sync(
          cache->bus.get(), name, path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", name, "ActiveProfile"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error));
      g_clear_error(&error);
      if (auto profile = profileIn(reply.get())) {
        cache->profile = std::move(profile);
        break;
      }
    }
  }
  bool first = true;
  return [cache, first]() mutable -> std::optional<std::string> {
    // The value read at creation serves the first ask; each later ask starts a refresh that
    // the next one sees.
    if (!first && cache->bus && !cache->refreshing) {
      cache->refreshing = true;
      refresh(cache, 0);
    }
    first = false;
    std::lock_guard guard(cache->lock);
    return cache->profile;
  };
}

std::unique_ptr<PowerReading> makeBackgroundPowerReading() {
  return std::make_unique<SystemPower>("/", makeBackgroundPowerProfile());
}

}  // namespace pellora
