/*
 * Answers the one-shot audio commands: input devices, microphone permission, power state and a
 * system-audio self-test. `run` matches the command's alternative, emits the matching message
 * through Output and returns false for anything else. The microphone request and the self-test are
 * asynchronous, so each blocks on a MainQueue::Completion until its callback finishes it.
 */
#include "recorder/cli/audio_probes.h"

#include <algorithm>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/input_devices.h"
#include "recorder/capture/mic_authorization.h"
#include "recorder/capture/system_services.h"
#include "recorder/cli/main_queue.h"
#include "recorder/cli/output.h"
#include "recorder/cli/session_clock.h"

namespace pellora::AudioProbes {

DevicesMessage devices(AudioHardware& hardware) {
  std::optional<InputDevice> defaultInput;
  try {
    // A failure leaves `defaultInput` empty: no input is marked default and `message.defaultInput`
    // stays unset.
    defaultInput = InputDevices::defaultInput(hardware);
  } catch (const AudioObject::Failure&) {
    // No readable default input is an answer, not a failure.
  }
  DevicesMessage message;
  for (const InputDevice& device : InputDevices::all(hardware)) {
    message.inputs.push_back({device.uid, device.name,
                              std::int64_t(InputDevices::channelCount(hardware, device)),
                              defaultInput && defaultInput->uid == device.uid});
  }
  if (defaultInput) message.defaultInput = defaultInput->uid;
  return message;
}

PermissionsMessage permissions() {
  return {std::string(MicAuthorization::rawValue(MicAuthorization::status()))};
}

PermissionsMessage requestMicrophone() {
  // The answer may come at once or later on another thread; either way it resumes the main
  // queue exactly once.
  MainQueue::Completion answered;
  MicAuthorization::request(
      [&answered](bool) { MainQueue::post([&answered] { answered.finish(0); }); });
  answered.wait();
  return permissions();
}

PowerMessage power(const PowerSnapshot& snapshot) {
  PowerMessage message;
  message.lowPowerMode = snapshot.isLowPowerMode;
  switch (snapshot.thermalState) {
    case ThermalState::nominal:
      message.thermal = "nominal";
      break;
    case ThermalState::fair:
      message.thermal = "fair";
      break;
    case ThermalState::serious:
      message.thermal = "serious";
      break;
    case ThermalState::critical:
    // A state outside the named ones is reported as critical.
    default:
      message.thermal = "critical";
      break;
  }
  // Without a battery reading, onBattery is false and batteryPercent is left unset.
  message.onBattery = snapshot.battery && snapshot.battery->isOnBattery;
  if (snapshot.battery) message.batteryPercent = snapshot.battery->percent;
  return message;
}

SelfTestMessage selfTestMessage(const SystemAudioSelfTest::Measurement& measurement) {
  using Kind = SystemAudioSelfTest::Result::Kind;
  SelfTestMessage message;
  switch (measurement.result.kind) {
    case Kind::heard:
      message.result = "heard";
      break;
    case Kind::silent:
      message.result = "silent";
      break;
    case Kind::failed:
    // Any kind other than heard or silent is reported as failed, with its reason.
    default:
      message.result = "failed";
      message.reason = measurement.result.reason;
      break;
  }
  // Peaks above 1.0 are clamped; lower values pass unchanged.
  message.peak = std::min(measurement.peak, 1.0f);
  return message;
}

SelfTestMessage selfTestSystemAudio() {
  SessionClock& clock = SessionClock::system();
  SystemAudioSelfTest test(SystemAudioSelfTest::system(
      [&clock](std::chrono::microseconds delay, std::function<void()> wake) {
        return std::shared_ptr<void>(clock.after(delay, std::move(wake)));
      }));
  MainQueue::Completion answered;
  SystemAudioSelfTest::Measurement measurement;
  // The result is moved out before `finish`, so it is in place by the time `wait` returns.
  test.measure([&](SystemAudioSelfTest::Measurement result) {
    measurement = std::move(result);
    answered.finish(0);
  });
  answered.wait();
  if (measurement.result.kind == SystemAudioSelfTest::Result::Kind::failed) {
    // The reason is also logged, besides being sent in the message.
    Output::log("self-test: " + measurement.result.reason);
  }
  return selfTestMessage(measurement);
}

bool run(const Command& command) {
  if (std::holds_alternative<cmd::Devices>(command)) {
    Output::emit(devices(systemAudioHardware()));
  } else if (std::holds_alternative<cmd::Permissions>(command)) {
    Output::emit(permissions());
  } else if (std::holds_alternative<cmd::RequestMic>(command)) {
    Output::emit(requestMicrophone());
  } else if (std::holds_alternative<cmd::Power>(command)) {
    Output::emit(power(makeSystemPowerReading()->snapshot()));
  } else if (std::holds_alternative<cmd::SelfTestSystemAudio>(command)) {
    Output::emit(selfTestSystemAudio());
  } else {
    return false;
  }
  return true;
}

}  // namespace pellora::AudioProbes
