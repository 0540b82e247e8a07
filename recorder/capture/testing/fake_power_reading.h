#pragma once

#include "recorder/capture/system_power.h"

namespace pellora {

// Answers a fixed snapshot and counts the readings.
class FakePowerReading : public PowerReading {
 public:
  explicit FakePowerReading(PowerSnapshot value = {}) : value(value) {}
  PowerSnapshot snapshot() override {
    ++readings;
    return value;
  }

  PowerSnapshot value;
  int readings = 0;
};

}  // namespace pellora
