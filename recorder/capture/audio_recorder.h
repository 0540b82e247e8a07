#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/level_meter.h"
#include "recorder/capture/stereo_capture.h"
#include "recorder/capture/wav_writer.h"

namespace pellora {

// Records the microphone (left) and the sound of every other program (right) on one clock:
// a process tap of system audio and the microphone joined in a private aggregate device,
// whose input callback mixes, meters and queues the frames for the WAV writer.
//
// Threads: construction, stop and the microphone listener on the main thread; the input
// callback on the device's real-time thread, touching only the `Realtime` block: its
// scratch buffer, the meter and the writer's producer side.
class AudioRecorder : public StereoCapture {
 public:
  static constexpr std::size_t maxCallbackFrames = 16384;
  static constexpr std::size_t gapSlots = 4096;
  static constexpr const char* tapName = "Pellora system audio";
  static constexpr const char* deviceName = "Pellora Recorder";
  static constexpr const char* deviceUIDPrefix = "id.brantel.pellora.recorder.";
  static constexpr PropertyAddress aliveAddress{audio::kDeviceIsAlive, audio::kScopeGlobal, 0};

  // Starts capturing or throws AudioObject::Failure, leaving no tap, device or file behind.
  // `writeFrames` empty = the file's own write.
  AudioRecorder(AudioHardware& hardware, const RecordingRequest& request,
                std::function<void()> onMicLost, WavWriter::WriteFrames writeFrames = {});
  // Stops a recorder that is still running (its failure is lost).
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  static StereoCaptureFactory factory(AudioHardware& hardware);

  // "Some audio couldn't be written (N buffers). The recording may have gaps." or nothing.
  static std::optional<std::string> gapsProblem(std::int64_t failedWrites);

  LevelMeter& meter() override { return realtime_->meter; }
  double sampleRate() const override { return WavFile::fileRate; }
  std::int64_t failedWriteCount() const override;
  AudioStatus lastFailedWriteStatus() const override;
  // Throws AudioObject::Failure "stop recording" when the device could not make sure its
  // callback returned: the device, the callback's state and the writer are then kept (never
  // freed) and the file is left as the last drain wrote it; then "close file" failures.
  void stop() override;
  void suspend() override;
  void resume(const InputDevice& mic) override;
  bool isSuspended() const override { return isSuspended_; }
  void keepTimelineToNow() override;
  const CaptureDetails& details() const override { return details_; }

  AudioObjectID aggregateDevice() const { return aggregateID_; }
  std::optional<AudioObjectID> tap() const { return tapID_; }

 private:
  void createTap(const RecordingRequest& request, std::string& tapUID);
  void createAggregate(const std::string& micUID, const std::string& tapUID);
  void start(const RecordingRequest& request, WavWriter::WriteFrames writeFrames);
  // The input callback on the aggregate device, started, and the watches of the microphone
  // and the device. Throws; the caller undoes what was made.
  void startCallback();
  void removeListeners();
  // Stops and destroys what the capture holds in the layer: listeners, the running device,
  // its IO proc, the aggregate device, the tap. False when the device could not make sure
  // its callback returned: then the IO proc and device stay and `callbackMayRun_` is set.
  bool releaseDevices();
  void deviceAliveChanged(AudioObjectID device);
  void releaseRealtime();

  // Everything the input callback uses, apart from the recorder itself, so that it can be
  // kept alive when the recorder goes while a callback may still run. Set up on the main
  // thread before the device starts; then only the callback touches `stereo` and the
  // writer's producer side.
  struct Realtime {
    explicit Realtime(AudioHardware& hardware) : hardware(hardware) {}
    void process(const AudioBufferList& input, const AudioTimeStamp& time) noexcept;
    // Silence from the end of the last audio to `nanoseconds` (host clock).
    void fillGapUntil(std::uint64_t nanoseconds) noexcept;

    AudioHardware& hardware;
    LevelMeter meter;
    std::unique_ptr<float[]> stereo;  // maxCallbackFrames x 2
    std::unique_ptr<WavWriter> writer;
    std::uint32_t micBuffers = 1;  // the microphone's input streams lead the buffer list
    std::uint32_t micChannels = 0;
    std::uint32_t systemChannels = 0;
    double rate = 0;  // of the device: the writer's frames
    // Set on the main thread while no callback runs (after a suspend): the next cycle first
    // writes the time since `lastEnd` as silence.
    bool resumed = false;
    // The host time where the last written audio ended; stored by the callback, read on the
    // main thread only while no callback runs.
    std::atomic<std::uint64_t> lastEnd{0};
  };

  AudioHardware& hardware_;
  RecordingRequest request_;  // its `mic` is the microphone recorded now
  std::function<void()> onMicLost_;
  std::unique_ptr<Realtime> realtime_;
  std::string path_;
  CaptureDetails details_;
  AudioObjectID micID_;
  std::optional<AudioObjectID> tapID_;
  AudioObjectID aggregateID_ = 0;
  // A stop could not make sure the callback returned: `realtime_` must never be freed.
  bool callbackMayRun_ = false;
  std::optional<IOProcID> procID_;
  std::optional<ListenerID> aliveListener_;
  std::optional<ListenerID> deviceListener_;  // the aggregate device's own liveness
  bool isStopped_ = false;
  bool isSuspended_ = false;
};

}  // namespace pellora
