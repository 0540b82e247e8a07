/*
 * Reads the default output device (its uid, its name and, if it can be read, its rate).
 * OutputWatch records the current uid, then listens on the default-device property. On each
 * notification it reads the device again and calls `onChange` only when the uid differs from the
 * last one seen. `stop` removes the listener once, and the destructor calls it.
 */
#include "recorder/capture/output_device.h"

#include "recorder/capture/audio_object.h"

namespace pellora {

OutputDevice OutputDevice::current(AudioHardware& hardware) {
  const AudioObject reader(hardware);
  // A failure here, or in reading the uid or name, propagates; only a failure to read the rate is
  // absorbed.
  const AudioObjectID device = reader.read(audio::kSystemObject, audio::kDefaultOutputDevice,
                                           audio::kScopeGlobal, std::uint32_t{0});
  OutputDevice output;
  output.uid = reader.readString(device, audio::kDeviceUID);
  output.name = reader.readString(device, audio::kObjectName);
  try {
    output.rate = reader.read(device, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
  } catch (const AudioObject::Failure&) {
    output.rate.reset();
  }
  return output;
}

std::string OutputDevice::description() const {
  std::string text = "output \"" + name + "\" (" + uid + ") at ";
  if (rate) {
    text += std::to_string(static_cast<long long>(*rate)) + " Hz";
  } else {
    text += "unknown rate";
  }
  return text;
}

std::string OutputDevice::movedMessage() const {
  return "System audio moved to " + name + "; the recording goes on.";
}

OutputWatch::OutputWatch(AudioHardware& hardware, std::function<void(const OutputDevice&)> onChange)
    : hardware_(hardware), onChange_(std::move(onChange)) {
  try {
    // If this read fails, `lastUID_` stays empty, so it equals no uid and the first readable
    // notification is always reported.
    lastUID_ = OutputDevice::current(hardware_).uid;
  } catch (const AudioObject::Failure&) {
  }
  const AudioStatus status = hardware_.addPropertyListener(
      audio::kSystemObject, address,
      [this] {
        if (isStopped_) return;
        OutputDevice device;
        try {
          device = OutputDevice::current(hardware_);
        } catch (const AudioObject::Failure&) {
          return;
        }
        if (lastUID_ == device.uid) return;
        lastUID_ = device.uid;
        onChange_(device);
      },
      listener_);
  if (status != audio::kNoError) {
    throw AudioObject::Failure("watch the output device", status, hardware_.describeStatus(status));
  }
}

OutputWatch::~OutputWatch() { stop(); }

void OutputWatch::stop() {
  if (isStopped_) return;
  // The flag is set before the removal, so a second call, such as the destructor's after an
  // explicit stop, does nothing.
  isStopped_ = true;
  hardware_.removePropertyListener(audio::kSystemObject, address, listener_);
}

}  // namespace pellora
