#pragma once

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
// callback on the device's real-time thread, touching only `stereo_`, the meter and the
// writer's producer side.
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

  static StereoCaptureFactory factory(AudioHardware& hardware);

  // "Some audio couldn't be written (N buffers). The recording may have gaps." or nothing.
  static std::optional<std::string> gapsProblem(std::int64_t failedWrites);

  LevelMeter& meter() override { return meter_; }
  double sampleRate() const override { return WavFile::fileRate; }
  std::int64_t failedWriteCount() const override;
  AudioStatus lastFailedWriteStatus() const override;
  void stop() override;
  const CaptureDetails& details() const override { return details_; }

  AudioObjectID aggregateDevice() const { return aggregateID_; }
  std::optional<AudioObjectID> tap() const { return tapID_; }

 private:
  void createTap(const RecordingRequest& request, std::string& tapUID);
  void createAggregate(const std::string& micUID, const std::string& tapUID);
  void start(const RecordingRequest& request, WavWriter::WriteFrames writeFrames);
  void process(const AudioBufferList& input, const AudioTimeStamp& time) noexcept;
  void deviceAliveChanged(AudioObjectID device);
  void releaseWriter();

  AudioHardware& hardware_;
  std::function<void()> onMicLost_;
  LevelMeter meter_;
  std::string path_;
  CaptureDetails details_;
  AudioObjectID micID_;
  std::uint32_t micBuffers_ = 1;  // the microphone's input streams lead the buffer list
  std::optional<AudioObjectID> tapID_;
  AudioObjectID aggregateID_ = 0;
  std::unique_ptr<WavWriter> writer_;
  std::unique_ptr<float[]> stereo_;  // maxCallbackFrames x 2, real-time thread only
  std::optional<IOProcID> procID_;
  std::optional<ListenerID> aliveListener_;
  std::optional<ListenerID> deviceListener_;  // the aggregate device's own liveness
  bool isStopped_ = false;
};

}  // namespace pellora
