#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/capture/audio_flow_watch.h"
#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/mic_authorization.h"
#include "recorder/capture/output_device.h"
#include "recorder/capture/recording_activity.h"
#include "recorder/capture/stereo_capture.h"
#include "recorder/capture/system_power.h"
#include "recorder/capture/write_watch.h"
#include "recorder/cli/command.h"
#include "recorder/cli/output.h"
#include "recorder/cli/session_clock.h"
#include "recorder/cli/stop_triggers.h"

namespace pellora {

// The longest a recording may run.
struct SessionLimit {
  double seconds = 0;
  static SessionLimit hours(double maxHours) { return {maxHours * 3600}; }
  bool operator==(const SessionLimit&) const = default;
};

// The driver of the `record` command: prepares the folder, finds the microphone, starts the
// capture (without system audio when that fails), reports levels, first audio, stalls,
// refused writes, output changes and the time limit, and stops on request, signal, end of
// stdin, the limit or a lost microphone with one "stopped" line and an exit status.
//
// Threads: everything runs on the main thread, including every timer, stop and device
// callback; callbacks that may outlive the session check that it still exists.
class RecordSession {
 public:
  // Everything the session reaches outside itself. `live()` is the running system; tests
  // replace parts.
  struct Environment {
    AudioHardware* hardware = nullptr;  // device lookup and the output watch
    StereoCaptureFactory makeCapture;
    std::function<MicAuthorization::Status()> micStatus;
    PowerReading* power = nullptr;
    ActivityStarting* activity = nullptr;
    SessionClock* clock = nullptr;
    // Starts the stop sources with the session's stop; the result keeps them running.
    std::function<std::shared_ptr<void>(StopTriggers::Stop)> startTriggers;
    // Bytes available for important use on the volume that holds `folder`, if readable.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> freeSpace;
    // The length in frames of a finished file; 0 when it cannot be opened.
    std::function<std::int64_t(const std::filesystem::path& file)> fileFrames;
    // Where protocol lines and diagnostics go; empty: Output::writeLine and Output::log.
    std::function<void(std::string_view type, std::string line)> writeLine;
    std::function<void(std::string_view text)> log;

    static Environment live();
  };

  explicit RecordSession(RecordOptions options, Environment environment = Environment::live());
  ~RecordSession();
  RecordSession(const RecordSession&) = delete;
  RecordSession& operator=(const RecordSession&) = delete;

  // Records until a stop and returns the exit status; runs the main queue meanwhile.
  int run();

  // `run` in two halves, for callers that run the main queue themselves: the status of a
  // failed start at once (its "error" line emitted), or nothing and `finished` is called
  // with the exit status once the recording has stopped.
  std::optional<int> begin(std::function<void(int)> finished);

  // The byte count as the session prints free space ("12.3 GB").
  static std::string formatBytes(std::uint64_t bytes);

  // How long a recording waits for its audio service to come back with its microphone.
  static constexpr double serviceWaitSeconds = 30;
  static constexpr auto resumeRetryPeriod = std::chrono::milliseconds(250);
  // How long the default output must stay on another device before the move is told.
  static constexpr auto outputSettleTime = std::chrono::seconds(1);
  static constexpr const char* restartedMessage =
      "The audio service restarted; the recording goes on.";

 private:
  void start();
  std::unique_ptr<StereoCapture> makeCapture(const InputDevice& mic, bool systemAudio);
  InputDevice findMicrophone();
  // The recorded microphone as the layer knows it now: the same uid, or the current default
  // input when the default was asked for; nothing while it is not there.
  std::optional<InputDevice> lookUpMicrophone();
  void outputChanged();
  void settleOutput();
  void watchService();
  void unwatchService();
  void serviceChanged();
  void interrupt();
  void tryResume();
  void stop(StopReason reason);
  void levels();
  void checkLimitAndGaps();
  void checkWrites();
  void checkAudioFlow();
  void emitPower();
  std::string freeSpaceText();
  void warn(std::string code, std::string message,
            std::optional<std::int64_t> failedWrites = std::nullopt);
  void announceFirstAudio();

  template <RecorderMessage M>
  void send(const M& message);
  void log(const std::string& text);

  // A callback that runs `work` only while this session exists.
  std::function<void()> guarded(std::function<void()> work);

  RecordOptions options_;
  Environment env_;
  std::filesystem::path out_;  // absolute
  SessionLimit limit_;
  std::unique_ptr<StereoCapture> capture_;
  std::unique_ptr<OutputWatch> outputWatch_;
  std::vector<std::unique_ptr<SessionClock::Timer>> timers_;
  std::shared_ptr<void> triggers_;
  std::chrono::system_clock::time_point startedAt_;
  bool hasWarnedNear_ = false;
  AudioFlowWatch flow_{0};
  std::string micName_;
  bool recordsSystemAudio_ = false;
  WriteWatch writes_;
  bool hasAnnouncedFirstAudio_ = false;
  bool isStopping_ = false;
  // The audio service went away: the capture is suspended until it is back with the
  // microphone, for at most serviceWaitSeconds from `interruptedAt_` (uptime).
  bool isInterrupted_ = false;
  double interruptedAt_ = 0;
  std::string lastResumeProblem_;
  std::unique_ptr<SessionClock::Timer> resumeTimer_;
  std::unique_ptr<SessionClock::Timer> outputSettle_;
  std::string reportedOutputUID_;  // the output recorded at the start or last told
  std::vector<std::pair<PropertyAddress, ListenerID>> serviceListeners_;
  std::function<void(int)> finish_;
  RecordingActivity activity_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pellora
