#pragma once

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/system_audio_self_test.h"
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
// The selfTest line of a measurement: the peak limited to 1, a reason only with "failed".
SelfTestMessage selfTestMessage(const SystemAudioSelfTest::Measurement& measurement);
// Runs the system-audio self-test on the main queue until it answers, logging a failure's
// reason; never fails.
SelfTestMessage selfTestSystemAudio();

// Runs `devices`, `permissions`, `request-mic`, `power` or `self-test` on the live system
// and emits its line; false for any other command.
bool run(const Command& command);

}  // namespace AudioProbes
}  // namespace pellora
