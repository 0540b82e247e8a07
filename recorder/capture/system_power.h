#pragma once

#include <optional>

namespace pellora {

enum class ThermalState { nominal, fair, serious, critical };

// The machine's power situation.
struct PowerSnapshot {
  struct Battery {
    bool isOnBattery = false;
    int percent = 0;
    bool operator==(const Battery&) const = default;
  };

  bool isLowPowerMode = false;
  ThermalState thermalState = ThermalState::nominal;
  std::optional<Battery> battery;  // absent without a readable internal battery

  bool operator==(const PowerSnapshot&) const = default;
};

// Reads the machine's power situation. The live system's reading comes from
// makeSystemPowerReading() (system_services.h).
class PowerReading {
 public:
  virtual ~PowerReading() = default;
  virtual PowerSnapshot snapshot() = 0;
};

}  // namespace pellora
