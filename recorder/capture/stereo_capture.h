#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/input_devices.h"
#include "recorder/capture/level_meter.h"
#include "recorder/capture/output_device.h"

namespace pellora {

// What a recording asks for.
struct RecordingRequest {
  InputDevice mic;
  bool includesSystemAudio = true;
  bool excludesOwnProcess = true;
  std::vector<std::int32_t> excludedPIDs;  // further processes the tap leaves out
  std::string path;                        // the WAV file to write
  bool newFileOnly = false;  // a temporary file: nothing may be at `path` yet (O_EXCL)

  bool operator==(const RecordingRequest&) const = default;
};

// What a capture found when it started.
struct CaptureDetails {
  std::string micName;
  std::string micUID;
  std::optional<double> micRate;  // absent when it could not be read
  double deviceRate = 0;          // the rate of the frames handed to the writer
  std::uint32_t micChannels = 0;
  std::uint32_t systemChannels = 0;  // the tap's channels; 0 without system audio
  std::optional<OutputDevice> output;

  // mic "<name>" (<uid>) at <rate>, <n> ch; <system>; capture device at <rate> Hz
  std::string description() const;

  bool operator==(const CaptureDetails&) const = default;
};

// A running stereo capture (microphone left, system audio right) into a WAV file, as the
// record session drives it. Main thread.
class StereoCapture {
 public:
  virtual ~StereoCapture() = default;

  virtual LevelMeter& meter() = 0;
  // The rate of the file written.
  virtual double sampleRate() const = 0;
  virtual std::int64_t failedWriteCount() const = 0;
  virtual AudioStatus lastFailedWriteStatus() const = 0;
  // Ends the capture and finishes the file; throws AudioObject::Failure. Idempotent.
  virtual void stop() = 0;

  // The audio service went away (a restart, a crash): releases the devices and keeps the
  // file open. Until `resume`, no audio is written; the file ends where the audio ended
  // unless `keepTimelineToNow` is called.
  virtual void suspend() = 0;
  // Captures again from `mic` (found anew on the returned service) into the same file, with
  // system audio as before. The time since the last audio is written as silence, so the file
  // keeps the length of the meeting. Throws AudioObject::Failure and stays suspended.
  virtual void resume(const InputDevice& mic) = 0;
  virtual bool isSuspended() const = 0;
  // While suspended: silence from the last audio up to now (a stop during the wait).
  virtual void keepTimelineToNow() = 0;
  virtual const CaptureDetails& details() const = 0;
};

// Starts a capture or throws AudioObject::Failure. `onMicLost` runs on the main queue.
using StereoCaptureFactory = std::function<std::unique_ptr<StereoCapture>(
    const RecordingRequest& request, std::function<void()> onMicLost)>;

}  // namespace pellora
