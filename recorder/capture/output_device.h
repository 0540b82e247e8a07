#pragma once

#include <functional>
#include <optional>
#include <string>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// The system's default output device, which system-audio capture follows.
struct OutputDevice {
  std::string uid;
  std::string name;
  std::optional<double> rate;  // absent when it could not be read

  // Reads the current default output device; throws AudioObject::Failure. Main thread.
  static OutputDevice current(AudioHardware& hardware);

  // output "<name>" (<uid>) at <rate> Hz | unknown rate
  std::string description() const;
  std::string movedMessage() const;

  bool operator==(const OutputDevice&) const = default;
};

// Reports every change of the default output device on the main queue, until stopped or
// destroyed. A change is a device with another uid than the last one seen: the session
// manager re-announcing the same device (a restart of it or of the audio service, where the
// same device comes back as a new object) is not one. Notifications whose device cannot be
// read (no default output for a moment) are dropped silently.
class OutputWatch {
 public:
  // Throws AudioObject::Failure "watch the output device". Main thread.
  OutputWatch(AudioHardware& hardware, std::function<void(const OutputDevice&)> onChange);
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  void stop();
  bool isStopped() const { return isStopped_; }

  static constexpr PropertyAddress address{audio::kDefaultOutputDevice, audio::kScopeGlobal, 0};

 private:
  AudioHardware& hardware_;
  std::function<void(const OutputDevice&)> onChange_;
  ListenerID listener_ = 0;
  std::optional<std::string> lastUID_;  // of the device last seen; absent: none read yet
  bool isStopped_ = false;
};

}  // namespace pellora
