#pragma once

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/system_power.h"
#include "recorder/cli/command.h"
#include "recorder/cli/messages.h"

namespace pellora {

// The one-shot probes of the audio side: input devices, microphone permission and power.
// Main thread.
namespace AudioProbes {

// Every input device with its channels, and the default input's uid (absent when it cannot
// be read). Throws AudioObject::Failure when the devices cannot be listed or counted.
DevicesMessage devices(AudioHardware& hardware);
// The microphone permission; never fails.
PermissionsMessage permissions();
// Asks for microphone access, waits for the answer, then reports the permission as it is.
PermissionsMessage requestMicrophone();
PowerMessage power(const PowerSnapshot& snapshot);

// Runs `devices`, `permissions`, `request-mic` or `power` on the live system and emits its
// line; false for any other command.
bool run(const Command& command);

}  // namespace AudioProbes
}  // namespace pellora
