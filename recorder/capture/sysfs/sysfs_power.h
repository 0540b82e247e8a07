#pragma once

#include <functional>
#include <optional>
#include <string>

#include "recorder/capture/system_power.h"

namespace pellora {

// The live system: the internal battery from /sys/class/power_supply, low-power mode from the
// power-profiles daemon's active profile ("power-saver"), thermal state from the hottest
// thermal zone against its trip points. Never fails: what cannot be read counts as absent,
// off or nominal. Any thread.
class SystemPower : public PowerReading {
 public:
  // The active power profile, or nothing.
  using ProfileSource = std::function<std::optional<std::string>()>;

  // `root` prefixes the sysfs paths ("/" on a live system); `profile` empty = ask the
  // power-profiles daemon on the system bus.
  explicit SystemPower(std::string root = "/", ProfileSource profile = {});

  PowerSnapshot snapshot() override;

  // A zone "near" its passive trip point is this many millidegrees below it, or closer.
  static constexpr long nearPassiveMillidegrees = 10000;

 private:
  std::string root_;
  ProfileSource profile_;
};

}  // namespace pellora
