/*
 * Lists and describes audio input devices by reading hardware properties through one AudioObject
 * reader per call. all first filters the system's device list down to devices that report input
 * channels, then reads each remaining device's uid and name. defaultInput reads the default-input
 * property and describes that device the same way.
 */
#include "recorder/capture/input_devices.h"

#include "recorder/capture/audio_object.h"

namespace pellora::InputDevices {

std::vector<InputDevice> all(AudioHardware& hardware) {
  const AudioObject reader(hardware);
  std::vector<AudioObjectID> inputs;
  for (AudioObjectID id : reader.readObjects(audio::kSystemObject, audio::kDevices)) {
    try {
      // Only a failed channel-count read is caught here; failures of the uid and name reads below
      // propagate to the caller.
      if (reader.inputChannelCount(id) > 0) inputs.push_back(id);
    } catch (const AudioObject::Failure&) {
      // A device that cannot say its channels is not offered.
    }
  }
  std::vector<InputDevice> devices;
  for (AudioObjectID id : inputs) {
    InputDevice device{id, reader.readString(id, audio::kDeviceUID), {}};
    device.name = reader.readString(id, audio::kObjectName);
    devices.push_back(std::move(device));
  }
  return devices;
}

InputDevice defaultInput(AudioHardware& hardware) {
  const AudioObject reader(hardware);
  const AudioObjectID id = reader.read(audio::kSystemObject, audio::kDefaultInputDevice,
                                       audio::kScopeGlobal, std::uint32_t{0});
  InputDevice device{id, reader.readString(id, audio::kDeviceUID), {}};
  device.name = reader.readString(id, audio::kObjectName);
  return device;
}

std::uint32_t channelCount(AudioHardware& hardware, const InputDevice& device) {
  return AudioObject(hardware).inputChannelCount(device.id);
}

}  // namespace pellora::InputDevices
