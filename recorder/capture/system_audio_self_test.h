#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/mic_authorization.h"
#include "recorder/capture/stereo_capture.h"
#include "recorder/capture/test_sound.h"

namespace pellora {

// Answers whether system audio can be captured: records with the real recorder (default
// microphone, system audio including this process) while this process plays its test sound,
// and reports the loudest 100 ms peak of the system-audio side. Every call makes and removes
// its own recorder, sound and temporary WAV file.
//
// Main thread; the recorder's real-time thread fills the meter that the passes take.
class SystemAudioSelfTest {
 public:
  static constexpr int passCount = 20;
  static constexpr std::chrono::milliseconds passLength{100};
  static constexpr float heardAbove = 0.001f;
  static constexpr const char* notAuthorizedText =
      "Allow the microphone first. The test records through it, like a meeting.";
  // The platform has no named sound that could be missing; kept for the day it has one.
  static constexpr const char* noSoundText = "The test sound (Ping) isn't available on this Mac.";
  static constexpr const char* interruptedText = "The test was interrupted. Try again.";

  struct Result {
    enum class Kind { failed, heard, silent };
    Kind kind = Kind::failed;
    std::string reason;  // failed only

    static Result failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    static Result heard() { return {Kind::heard, {}}; }
    static Result silent() { return {Kind::silent, {}}; }
    bool operator==(const Result&) const = default;
  };

  struct Measurement {
    Result result;
    float peak = 0;  // highest system-audio peak; 0 when the test failed
    bool operator==(const Measurement&) const = default;
  };

  // Calls `wake` on the main queue once `delay` has passed, unless the returned handle has
  // been released first.
  using Sleep = std::function<std::shared_ptr<void>(std::chrono::microseconds delay,
                                                    std::function<void()> wake)>;

  struct Environment {
    std::function<MicAuthorization::Status()> micStatus;
    // Throws AudioObject::Failure.
    std::function<std::unique_ptr<TestSound>()> makeSound;
    AudioHardware* hardware = nullptr;  // where the default input is found
    StereoCaptureFactory startRecorder;
    Sleep sleep;
    std::filesystem::path temporaryFolder;
    std::function<std::string()> newUUID;
  };

  // The live system: PipeWire, the real recorder and the system's temporary folder. Time is
  // the caller's: `sleep` runs on its main queue.
  static Environment system(Sleep sleep);

  // "pellora-selftest-" + uuid + ".wav".
  static std::string temporaryFileName(const std::string& uuid);

  explicit SystemAudioSelfTest(Environment environment);
  // Ends a test that is still running (its answer is not delivered) and removes its file.
  ~SystemAudioSelfTest();
  SystemAudioSelfTest(const SystemAudioSelfTest&) = delete;
  SystemAudioSelfTest& operator=(const SystemAudioSelfTest&) = delete;

  // Runs the test and calls `done` exactly once with the measurement: at once when the test
  // cannot start, otherwise from the main queue after the last pass. Never throws. One call
  // per object.
  void measure(std::function<void(Measurement)> done);

  // Skips the passes still to come; the measurement is then the interrupted failure.
  void cancel();

 private:
  void runPass();
  void endPass();
  void finish(std::optional<Result> failure);

  Environment env_;
  std::function<void(Measurement)> done_;
  std::unique_ptr<TestSound> sound_;
  std::unique_ptr<StereoCapture> recorder_;
  std::filesystem::path path_;
  std::shared_ptr<void> sleeping_;
  int pass_ = 0;
  float peak_ = 0;
  bool cancelled_ = false;
};

}  // namespace pellora
