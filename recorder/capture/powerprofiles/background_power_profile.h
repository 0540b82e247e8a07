#pragma once

#include "recorder/capture/sysfs/sysfs_power.h"

namespace pellora {

// The power-profiles daemon's active profile for a long-running session: read once when
// made (bounded by a D-Bus time-out), then refreshed in the background on GLib's default
// main context, so that asking for it never waits on the bus. Answers the last value known.
SystemPower::ProfileSource makeBackgroundPowerProfile();

}  // namespace pellora
