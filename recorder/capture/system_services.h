#pragma once

// The live system's implementations of the capture library's seams. Everything above the
// library (the command line) reaches the platform through these factories and the interfaces
// they return, never through a back-end header; each is defined in the back end that
// implements it. The audio hardware layer has its own: systemAudioHardware() in
// audio_hardware.h.

#include <chrono>
#include <memory>

#include "recorder/capture/disk_protection.h"
#include "recorder/capture/recording_activity.h"
#include "recorder/capture/system_power.h"

namespace pellora {

// Keeps the machine awake while recording: a systemd-logind "delay" inhibitor of
// "shutdown:sleep" (logind/). Without a system bus or logind, it holds nothing.
std::unique_ptr<ActivityStarting> makeSystemActivity();

// Battery, thermal state and low-power mode from sysfs and the power-profiles daemon (sysfs/).
std::unique_ptr<PowerReading> makeSystemPowerReading();
// The same for a long-running session: the power profile is read once when made (bounded by a
// D-Bus time-out), then refreshed in the background on the main context, so a reading never
// waits on the system bus (powerprofiles/).
std::unique_ptr<PowerReading> makeBackgroundPowerReading();

// realpath(3), /proc/self/mountinfo and block-device tools run as child processes that are
// terminated after `commandTimeout` (mounts/).
std::unique_ptr<disk::DiskProtectionEnvironment> makeSystemDiskEnvironment(
    std::chrono::milliseconds commandTimeout);

}  // namespace pellora
