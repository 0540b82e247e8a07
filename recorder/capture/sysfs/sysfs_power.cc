/*
 * Reads the machine's power situation from files under a sysfs root and from the active power
 * profile. snapshot() combines three separate reads. The profile source decides low-power mode; by
 * default it is a synchronous system-bus query that tries two service names in turn. The hottest
 * thermal zone, measured against its own trip points, decides the thermal state, and the first
 * internal battery in name order gives charge and discharging. Each read swallows failures, so
 * missing files or a missing bus yield nominal, off or no battery instead of an error.
 */
#include "recorder/capture/sysfs/sysfs_power.h"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "recorder/capture/system_services.h"
#include "recorder/common/glib_ptr.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// Accepts only a line that is wholly a base-10 integer, because from_chars must consume every
// character: "45000" gives 45000, while "45000 mW" or an empty line gives nullopt.
std::optional<long long> readNumber(const fs::path& path) {
  const auto line = readLine(path);
  if (!line) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (error != std::errc() || end != line->data() + line->size()) return std::nullopt;
  return value;
}

// Entries of a sysfs class folder, sorted by name so the choice is stable.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Percent is truncated: energy_now 45000 and energy_full 60000 give 75. The charge_* pair is used
// only when either energy file is missing or unreadable. A non-positive full skips the supply, so
// the division never sees zero.
std::optional<PowerSnapshot::Battery> internalBattery(const fs::path& root) {
  for (const fs::path& supply : entries(root / "sys/class/power_supply")) {
    if (readLine(supply / "type") != "Battery") continue;
    // Peripherals (mice, headsets) report scope "Device"; the machine's own has none or
    // "System".
    if (const auto scope = readLine(supply / "scope"); scope && *scope != "System") continue;
    std::optional<long long> now = readNumber(supply / "energy_now");
    std::optional<long long> full = readNumber(supply / "energy_full");
    if (!now || !full) {
      now = readNumber(supply / "charge_now");
      full = readNumber(supply / "charge_full");
    }
    if (!now || !full || *full <= 0) continue;
    return PowerSnapshot::Battery{readLine(supply / "status") == "Discharging",
                                  int(*now * 100 / *full)};
  }
  return std::nullopt;
}

ThermalState thermalState(const fs::path& root) {
  std::optional<long long> hottest;
  fs::path hottestZone;
  for (const fs::path& zone : entries(root / "sys/class/thermal")) {
    // rfind at position 0 is a prefix test, so only thermal_zoneN folders are read and entries
    // such as cooling devices are skipped.
    if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
    const auto temp = readNumber(zone / "temp");
    if (temp && (!hottest || *temp > *hottest)) {
      hottest = temp;
      hottestZone = zone;
    }
  }
  if (!hottest) return ThermalState::nominal;
  std::optional<long long> passive, hot, critical;
  // Trip points are numbered from 0, and the scan stops at the first index without a type file. A
  // trip with a missing or non-positive temperature is skipped without ending the scan, and for a
  // repeated type the lowest temperature is kept.
  for (int trip = 0;; ++trip) {
    const std::string prefix = "trip_point_" + std::to_string(trip) + "_";
    const auto type = readLine(hottestZone / (prefix + "type"));
    const auto temp = readNumber(hottestZone / (prefix + "temp"));
    if (!type) break;
    if (!temp || *temp <= 0) continue;
    auto lowest = [&](std::optional<long long>& slot) {
      if (!slot || *temp < *slot) slot = temp;
    };
    if (*type == "passive") lowest(passive);
    if (*type == "hot") lowest(hot);
    if (*type == "critical") lowest(critical);
  }
  // Example: passive at 85000 and the zone at 78000 is below every trip, but 78000 ≥ 85000 −
  // 10000, so the state is fair; at 74000 it would be nominal. A zone without a passive trip never
  // reports fair.
  const long long t = *hottest;
  if (critical && t >= *critical) return ThermalState::critical;
  if ((passive && t >= *passive) || (hot && t >= *hot)) return ThermalState::serious;
  if (passive && t >= *passive - SystemPower::nearPassiveMillidegrees) return ThermalState::fair;
  return ThermalState::nominal;
}

// Reads ActiveProfile through the standard Properties.Get call with a 500 ms time-out and without
// auto-starting the service. A reply whose variant is not a string is passed over for the next
// name.
std::optional<std::string> daemonProfile() {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  GErrorPtr busError(error);
  if (!bus) return std::nullopt;
  // The daemon's current name first, then the name older versions own.
  static constexpr const char* services[][2] = {
      {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
      {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
  };
  for (const auto& [name, path] : services) {
    error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), name, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", name, "ActiveProfile"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error));
    GErrorPtr callError(error);
    if (!reply) continue;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    const GVariantPtr owned(value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      return std::string(g_variant_get_string(value, nullptr));
    }
  }
  return std::nullopt;
}

}  // namespace

SystemPower::SystemPower(std::string root, ProfileSource profile)
    : root_(std::move(root)), profile_(std::move(profile)) {
  if (!profile_) profile_ = daemonProfile;
}

PowerSnapshot SystemPower::snapshot() {
  const fs::path root(root_);
  PowerSnapshot snapshot;
  // Only the exact profile "power-saver" turns low-power mode on; any other answer, or none,
  // leaves it off.
  snapshot.isLowPowerMode = profile_() == "power-saver";
  snapshot.thermalState = thermalState(root);
  snapshot.battery = internalBattery(root);
  return snapshot;
}

std::unique_ptr<PowerReading> makeSystemPowerReading() { return std::make_unique<SystemPower>(); }

}  // namespace pellora
