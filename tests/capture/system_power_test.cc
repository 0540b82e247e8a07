/*
 * Checks the power snapshot read from a sysfs tree built under a temporary root: which power
 * supply counts as the machine's battery and its percentage, the thermal state set by the hottest
 * zone against its trip points, and low-power mode from the profile SystemPower is given. Each
 * case writes its files into a fresh root, builds a SystemPower on it and takes a single snapshot.
 */
#include "recorder/capture/sysfs/sysfs_power.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/capture/wav_test_support.h"

namespace pellora {
namespace {

using Files = std::map<std::string, std::string>;  // path under the root -> contents

// Creates each file's parent folders first and ends every value with a newline, as sysfs values
// are.
void writeTree(const std::filesystem::path& root, const Files& files) {
  for (const auto& [path, contents] : files) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path) << contents << "\n";
  }
}

// The profile reaches SystemPower through the lambda, so each case picks its own.
PowerSnapshot snapshotOf(const Files& files, std::optional<std::string> profile = {}) {
  testing::TempDir root;
  writeTree(root.path(), files);
  SystemPower power(root.path().string(), [profile] { return profile; });
  return power.snapshot();
}

// Prefix of every power-supply entry under the root.
const std::string supply = "sys/class/power_supply/";

TEST(SystemPowerTest, Battery) {
  struct Case {
    const char* name;
    Files files;
    std::optional<PowerSnapshot::Battery> battery;
  };
  // Percentages are now over full, rounded down: 50/200 = 25, 99/100 = 99, and for BAT1 30/40 =
  // 75; a full of 0 or a device scope skips that supply.
  const Case cases[] = {
      {"no supplies", {}, std::nullopt},
      {"a quarter, discharging",
       {{supply + "BAT0/type", "Battery"},
        {supply + "BAT0/status", "Discharging"},
        {supply + "BAT0/energy_now", "50"},
        {supply + "BAT0/energy_full", "200"}},
       PowerSnapshot::Battery{true, 25}},
      {"no rounding up; charging is not on battery",
       {{supply + "BAT0/type", "Battery"},
        {supply + "BAT0/status", "Charging"},
        {supply + "BAT0/charge_now", "99"},
        {supply + "BAT0/charge_full", "100"}},
       PowerSnapshot::Battery{false, 99}},
      {"a battery with no capacity is passed over for a later one",
       {{supply + "BAT0/type", "Battery"},
        {supply + "BAT0/energy_now", "10"},
        {supply + "BAT0/energy_full", "0"},
        {supply + "BAT1/type", "Battery"},
        {supply + "BAT1/status", "Full"},
        {supply + "BAT1/energy_now", "30"},
        {supply + "BAT1/energy_full", "40"}},
       PowerSnapshot::Battery{false, 75}},
      {"mains and a mouse's battery are not the machine's",
       {{supply + "AC/type", "Mains"},
        {supply + "hidpp_battery_0/type", "Battery"},
        {supply + "hidpp_battery_0/scope", "Device"},
        {supply + "hidpp_battery_0/energy_now", "1"},
        {supply + "hidpp_battery_0/energy_full", "2"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshotOf(c.files).battery, c.battery);
  }
}

TEST(SystemPowerTest, ThermalStateOfTheHottestZone) {
  const std::string zone0 = "sys/class/thermal/thermal_zone0/";
  const std::string zone1 = "sys/class/thermal/thermal_zone1/";
  // zone0's trips in millidegrees: passive 90000, hot 95000, critical 105000; the cases pin the
  // edges 79999 nominal, 80000 fair, 90000 serious and 105000 critical.
  const Files trips = {
      {zone0 + "trip_point_0_type", "passive"},  {zone0 + "trip_point_0_temp", "90000"},
      {zone0 + "trip_point_1_type", "hot"},      {zone0 + "trip_point_1_temp", "95000"},
      {zone0 + "trip_point_2_type", "critical"}, {zone0 + "trip_point_2_temp", "105000"}};
  struct Case {
    long temp;
    ThermalState state;
  };
  for (const Case c : {Case{50000, ThermalState::nominal}, Case{79999, ThermalState::nominal},
                       Case{80000, ThermalState::fair}, Case{90000, ThermalState::serious},
                       Case{96000, ThermalState::serious}, Case{105000, ThermalState::critical}}) {
    SCOPED_TRACE(c.temp);
    Files files = trips;
    files[zone0 + "temp"] = std::to_string(c.temp);
    // zone1 is colder and has no trips, so the state comes from zone0, the hottest.
    files[zone1 + "temp"] = "30000";  // cooler, without trip points
    EXPECT_EQ(snapshotOf(files).thermalState, c.state);
  }
  // No thermal zones at all reads as nominal.
  EXPECT_EQ(snapshotOf({}).thermalState, ThermalState::nominal);
}

TEST(SystemPowerTest, LowPowerModeIsThePowerSaverProfile) {
  // Only the "power-saver" profile counts; any other name or no profile is not low power.
  EXPECT_TRUE(snapshotOf({}, "power-saver").isLowPowerMode);
  EXPECT_FALSE(snapshotOf({}, "balanced").isLowPowerMode);
  EXPECT_FALSE(snapshotOf({}, std::nullopt).isLowPowerMode);
}

}  // namespace
}  // namespace pellora
