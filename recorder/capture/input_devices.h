#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// An audio input device of the hardware layer.
struct InputDevice {
  AudioObjectID id = 0;  // valid for this session of the audio service
  std::string uid;       // persistent
  std::string name;

  bool operator==(const InputDevice&) const = default;
};

// Probes of the input devices; each throws AudioObject::Failure. Stateless; main thread.
namespace InputDevices {

// Every device with input channels, in the layer's order. A device whose channel count
// cannot be read is skipped; a failed uid or name read fails the whole call.
std::vector<InputDevice> all(AudioHardware& hardware);
// The system's default input device (not checked for input channels).
InputDevice defaultInput(AudioHardware& hardware);
std::uint32_t channelCount(AudioHardware& hardware, const InputDevice& device);

}  // namespace InputDevices
}  // namespace pellora

template <>
struct std::hash<pellora::InputDevice> {
  std::size_t operator()(const pellora::InputDevice& device) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(device.id);
    h = h * 31 + std::hash<std::string>{}(device.uid);
    return h * 31 + std::hash<std::string>{}(device.name);
  }
};
