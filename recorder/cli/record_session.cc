/*
 * Runs an audio recording session. It checks the output folder and the microphone permission, then
 * opens a stereo capture of the microphone and, when asked, of system audio. From then on, timers
 * on the session clock send levels, limit and write-gap checks, audio-flow news and power lines.
 * Audio-service listeners suspend the capture when the service disappears, resume it when the
 * microphone returns, and give up after serviceWaitSeconds. Timer, listener and device callbacks
 * pass through guarded, whose alive_ flag the destructor clears first. stop finishes the file
 * once, sends stopped or error, and calls the finish callback with the exit status.
 */
#include "recorder/cli/record_session.h"

#include <glib.h>
#include <sndfile.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/audio_recorder.h"
#include "recorder/capture/input_devices.h"
#include "recorder/capture/monotonic_clock.h"
#include "recorder/capture/sndfile_ptr.h"
#include "recorder/capture/system_services.h"
#include "recorder/cli/audio_probes.h"
#include "recorder/cli/main_queue.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/cli/session_messages.h"
#include "recorder/common/private_files.h"

namespace pellora {

namespace {

std::string describe(const std::exception& failure) {
  // Audio-object failures carry their own message(); any other exception uses what().
  if (const auto* audio = dynamic_cast<const AudioObject::Failure*>(&failure)) {
    return audio->message();
  }
  return failure.what();
}

std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // Blocks available to unprivileged users times the fragment size. Example: 1,000,000 blocks of
  // 4096 bytes gives 4,096,000,000 bytes.
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

std::int64_t framesInFile(const std::filesystem::path& file) {
  SF_INFO info{};
  const SndFilePtr handle(sf_open(file.c_str(), SFM_READ, &info));
  // A file that cannot be opened counts as zero frames, so the stopped line still goes out.
  return handle ? info.frames : 0;
}

std::shared_ptr<void> startStopTriggers(StopTriggers::Stop stop) {
  auto triggers = std::make_shared<StopTriggers>(std::move(stop));
  // The triggers are started on stdin; the returned shared_ptr<void> is all that keeps them alive.
  triggers->start(STDIN_FILENO);
  return triggers;
}

}  // namespace

RecordSession::Environment RecordSession::Environment::live() {
  // The profile is refreshed in the background: a power line every 30 s never waits on the
  // system bus.
  static const std::unique_ptr<PowerReading> power = makeBackgroundPowerReading();
  static const std::unique_ptr<ActivityStarting> activity = makeSystemActivity();
  Environment environment;
  environment.hardware = &systemAudioHardware();
  environment.makeCapture = AudioRecorder::factory(*environment.hardware);
  environment.micStatus = [] { return MicAuthorization::status(); };
  environment.power = power.get();
  environment.activity = activity.get();
  environment.clock = &SessionClock::system();
  environment.startTriggers = startStopTriggers;
  environment.freeSpace = availableBytes;
  environment.fileFrames = framesInFile;
  return environment;
}

RecordSession::RecordSession(RecordOptions options, Environment environment)
    : options_(std::move(options)),
      env_(std::move(environment)),
      out_(std::filesystem::absolute(options_.out).lexically_normal()),
      limit_(SessionLimit::hours(options_.maxHours)),
      startedAt_(env_.clock->now()),
      activity_(*env_.activity) {}

RecordSession::~RecordSession() {
  *alive_ = false;
  timers_.clear();
  resumeTimer_.reset();
  outputSettle_.reset();
  outputSettle_.reset();
  unwatchService();
  outputWatch_.reset();
  // A capture still running here was never stopped (the main queue ended first): finish the
  // file rather than leave it without its final header.
  if (capture_ && !isStopping_) {
    try {
      // Failures are swallowed, because a destructor must not throw.
      capture_->stop();
    } catch (const std::exception&) {
    }
  }
}

template <RecorderMessage M>
void RecordSession::send(const M& message) {
  // Without an injected writer, lines go straight to stdout through Output::emit; with one, an
  // encoding failure is logged rather than thrown.
  if (!env_.writeLine) {
    Output::emit(message);
    return;
  }
  try {
    env_.writeLine(M::type, Output::line(message));
  } catch (const std::exception& error) {
    log("could not write " + std::string(M::type) + ": " + error.what());
  }
}

void RecordSession::log(const std::string& text) {
  if (env_.log) {
    env_.log(text);
  } else {
    Output::log(text);
  }
}

std::function<void()> RecordSession::guarded(std::function<void()> work) {
  // The weak pointer covers a session that was freed, and the flag covers one being destroyed;
  // work runs only while both still hold.
  return [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
    if (const auto living = alive.lock(); living && *living) work();
  };
}

int RecordSession::run() {
  MainQueue::Completion completion;
  // begin returns a status only when starting failed, and then no completion is waited on.
  if (const auto status = begin([&completion](int status) { completion.finish(status); })) {
    return *status;
  }
  return completion.wait();
}

std::optional<int> RecordSession::begin(std::function<void(int)> finished) {
  // The activity begins before start, so it is ended on both paths: here on failure, and in stop
  // on success.
  activity_.begin();
  try {
    start();
  } catch (...) {
    // The exception in flight becomes one error line and the returned exit status.
    const FailureReport report = reportOfCurrentException();
    send(ErrorMessage{report.code, report.message});
    activity_.end();
    return report.exitStatus;
  }
  // finish_ is set only after a successful start, and stop later calls it and empties it.
  finish_ = std::move(finished);
  return std::nullopt;
}

void RecordSession::start() {
  // The folder first: nothing is worth starting if the file cannot be written.
  const std::filesystem::path folder = out_.parent_path();
  if (const std::error_code error = createPrivateFolders(folder)) {
    throw RecorderFailure::fileIOFailed(error.message());
  }
  // An existing folder must still be writable, and a read-only one fails here before any device is
  // touched.
  if (::access(folder.c_str(), W_OK) != 0) {
    throw RecorderFailure::fileIOFailed(folder.string() + " is not writable");
  }

  const MicAuthorization::Status permission = env_.micStatus();
  // Only denied and restricted refuse; any other status lets the capture try.
  if (permission == MicAuthorization::Status::denied ||
      permission == MicAuthorization::Status::restricted) {
    throw RecorderFailure::micPermissionDenied();
  }
  const InputDevice mic = findMicrophone();

  recordsSystemAudio_ = options_.systemAudio;
  // When system audio is asked for, a failed capture is retried with the microphone alone after a
  // system_audio_unavailable warning; without system audio, the failure ends the start.
  try {
    capture_ = makeCapture(mic, options_.systemAudio);
  } catch (const std::exception& failure) {
    if (!options_.systemAudio) throw RecorderFailure::captureFailed(describe(failure));
    warn("system_audio_unavailable", "System audio can't be recorded: " + describe(failure));
    recordsSystemAudio_ = false;
    try {
      capture_ = makeCapture(mic, false);
    } catch (const std::exception& retry) {
      throw RecorderFailure::captureFailed(describe(retry));
    }
  }
  micName_ = mic.name;

  // Timing restarts here, after the devices opened, so the session limit and the flow watch leave
  // out setup time.
  startedAt_ = env_.clock->now();
  flow_ = AudioFlowWatch(env_.clock->uptimeSeconds());
  send(StartedMessage{out_.string(), std::int64_t(capture_->sampleRate()), 2, "pcm_s16le", micName_,
                      recordsSystemAudio_});
  emitPower();

  // The stop triggers hold the session weakly, with the same alive check as guarded.
  triggers_ = env_.startTriggers([alive = std::weak_ptr<bool>(alive_), this](StopReason reason) {
    if (const auto living = alive.lock(); living && *living) stop(reason);
  });

  // levelsHz sets the period. Example: 20 Hz gives 50,000 µs, and 30 Hz gives 33,333 µs.
  const auto levelsPeriod =
      std::chrono::microseconds(std::llround(1'000'000.0 / options_.levelsHz));
  timers_.push_back(env_.clock->every(levelsPeriod, guarded([this] { levels(); })));
  timers_.push_back(
      env_.clock->every(std::chrono::seconds(1), guarded([this] { checkLimitAndGaps(); })));
  timers_.push_back(
      env_.clock->every(std::chrono::milliseconds(500), guarded([this] { checkAudioFlow(); })));
  timers_.push_back(env_.clock->every(std::chrono::seconds(30), guarded([this] { emitPower(); })));

  // Output-device news is watched only when system audio is actually recorded.
  if (recordsSystemAudio_ && env_.hardware != nullptr) {
    try {
      // The output the capture opened becomes the baseline; otherwise the current default does,
      // and if that cannot be read, no baseline is recorded.
      if (capture_->details().output) {
        reportedOutputUID_ = capture_->details().output->uid;
      } else {
        try {
          reportedOutputUID_ = OutputDevice::current(*env_.hardware).uid;
        } catch (const AudioObject::Failure&) {
        }
      }
      outputWatch_ = std::make_unique<OutputWatch>(
          *env_.hardware,
          [changed = guarded([this] { outputChanged(); })](const OutputDevice&) { changed(); });
    } catch (const AudioObject::Failure&) {
      // The recording goes on without news of output changes.
    }
  }
  watchService();
}

void RecordSession::outputChanged() {
  if (isStopping_) return;
  // The default output moves through other devices while a session manager or the audio
  // service starts (a placeholder sink, the first sink found, then the one the user chose):
  // only where it settles is news.
  outputSettle_ = env_.clock->after(outputSettleTime, guarded([this] { settleOutput(); }));
}

void RecordSession::settleOutput() {
  outputSettle_.reset();
  if (isStopping_ || isInterrupted_ || env_.hardware == nullptr) return;
  OutputDevice device;
  try {
    device = OutputDevice::current(*env_.hardware);
  } catch (const AudioObject::Failure&) {
    return;
  }
  // A settle on the device already reported says nothing; moving away and back before the timer
  // fires gives no warning.
  if (device.uid == reportedOutputUID_) return;
  reportedOutputUID_ = device.uid;
  warn("device_changed", device.movedMessage());
}

void RecordSession::watchService() {
  if (env_.hardware == nullptr) return;
  // The service's state, and the devices and default input a resume waits for.
  const std::pair<FourCharCode, std::function<void()>> watches[] = {
      {audio::kServiceIsRunning, [this] { serviceChanged(); }},
      {audio::kDevices, [this] { tryResume(); }},
      {audio::kDefaultInputDevice, [this] { tryResume(); }},
  };
  for (const auto& [selector, work] : watches) {
    const PropertyAddress address{selector, audio::kScopeGlobal, 0};
    ListenerID id = 0;
    if (env_.hardware->addPropertyListener(audio::kSystemObject, address, guarded(work), id) ==
        audio::kNoError) {
      serviceListeners_.emplace_back(address, id);
    }
  }
}

void RecordSession::unwatchService() {
  for (const auto& [address, id] : serviceListeners_) {
    env_.hardware->removePropertyListener(audio::kSystemObject, address, id);
  }
  serviceListeners_.clear();
}

void RecordSession::serviceChanged() {
  // Service changes before the capture exists or during a stop are ignored.
  if (isStopping_ || !capture_) return;
  if (!AudioObject(*env_.hardware).serviceIsRunning()) {
    // A repeated not-running notice while already interrupted does not restart the wait.
    if (!isInterrupted_) interrupt();
  } else {
    tryResume();
  }
}

void RecordSession::interrupt() {
  isInterrupted_ = true;
  // interruptedAt_ starts the serviceWaitSeconds countdown that the resume timer checks.
  interruptedAt_ = env_.clock->uptimeSeconds();
  // Clearing the last problem lets the first resume failure of this interruption be logged.
  lastResumeProblem_.clear();
  capture_->suspend();
  outputSettle_.reset();
  log("capture: the audio service went away; waiting up to " +
      std::to_string(int(serviceWaitSeconds)) + " s for it to come back with " + micName_);
  // flow_ decides whether the interruption is news; audioFlow false is sent only when it says so.
  if (flow_.interrupt(capture_->meter().cycles(), interruptedAt_)) send(AudioFlowMessage{false});
  resumeTimer_ =
      env_.clock->every(resumeRetryPeriod, guarded([this] {
                          // Once the wait runs out, the session stops as micLost, so the file ends
                          // where the audio ended.
                          if (env_.clock->uptimeSeconds() - interruptedAt_ >= serviceWaitSeconds) {
                            log("capture: the audio service did not come back with " + micName_ +
                                " within " + std::to_string(int(serviceWaitSeconds)) + " s");
                            stop(StopReason::micLost);
                            return;
                          }
                          tryResume();
                        }));
}

std::optional<InputDevice> RecordSession::lookUpMicrophone() {
  const std::string& uid = capture_->details().micUID;
  try {
    // For "default", any current default input is accepted, even a different device; a named
    // microphone must come back with the UID the capture used.
    if (options_.mic == "default") {
      InputDevice device = InputDevices::defaultInput(*env_.hardware);
      // kUnknownObject means there is no default input yet, so the resume waits for the next
      // change or retry.
      if (device.id == audio::kUnknownObject) return std::nullopt;
      return device;
    }
    for (InputDevice& device : InputDevices::all(*env_.hardware)) {
      if (device.uid == uid) return device;
    }
  } catch (const AudioObject::Failure&) {
  }
  return std::nullopt;
}

void RecordSession::tryResume() {
  // Resumes only while interrupted, not stopping, and with both a capture and hardware present.
  if (!isInterrupted_ || isStopping_ || !capture_ || env_.hardware == nullptr) return;
  if (!AudioObject(*env_.hardware).serviceIsRunning()) return;
  const auto mic = lookUpMicrophone();
  if (!mic) return;
  try {
    capture_->resume(*mic);
  } catch (const std::exception& failure) {
    // The devices come back piece by piece (node, then ports, then links): a failure now is
    // tried again at the next change or retry, and said once.
    const std::string problem = describe(failure);
    // Repeated identical failures are logged once; a new problem text is logged again.
    if (problem != lastResumeProblem_) log("capture: not resumed yet: " + problem);
    lastResumeProblem_ = problem;
    return;
  }
  isInterrupted_ = false;
  resumeTimer_.reset();
  micName_ = mic->name;
  char after[32];
  // Seconds away, with one decimal. Example: 2.46 s prints as 2.5.
  std::snprintf(after, sizeof after, "%.1f", env_.clock->uptimeSeconds() - interruptedAt_);
  log(std::string("capture: the audio service is back after ") + after + " s; " +
      capture_->details().description());
  warn("device_changed", restartedMessage);
  // Where the default output settled while the service was away is told like any move.
  outputChanged();
}

InputDevice RecordSession::findMicrophone() {
  try {
    // Lookup failures become deviceNotFound with the failure's text; a UID that matches no device
    // becomes deviceNotFound with that UID.
    if (options_.mic == "default") return InputDevices::defaultInput(*env_.hardware);
    for (const InputDevice& device : InputDevices::all(*env_.hardware)) {
      if (device.uid == options_.mic) return device;
    }
  } catch (const std::exception& failure) {
    throw RecorderFailure::deviceNotFound(describe(failure));
  }
  throw RecorderFailure::deviceNotFound(options_.mic);
}

std::unique_ptr<StereoCapture> RecordSession::makeCapture(const InputDevice& mic,
                                                          bool systemAudio) {
  RecordingRequest request;
  request.mic = mic;
  request.includesSystemAudio = systemAudio;
  // The recorder's own process is always excluded, along with any PIDs the caller passed.
  request.excludesOwnProcess = true;
  request.excludedPIDs = options_.excludePIDs;
  request.path = out_.string();
  // A capture failure after the start arrives as a guarded stop with reason micLost.
  auto capture = env_.makeCapture(request, guarded([this] { stop(StopReason::micLost); }));
  log("capture: " + capture->details().description());
  return capture;
}

void RecordSession::emitPower() { send(AudioProbes::power(env_.power->snapshot())); }

void RecordSession::warn(std::string code, std::string message,
                         std::optional<std::int64_t> failedWrites) {
  send(WarningMessage{std::move(code), std::move(message), failedWrites});
}

void RecordSession::levels() {
  if (!capture_) return;
  const LevelMeter::Levels peaks = capture_->meter().take();
  send(LevelsMessage::fromPeaks(peaks.left, peaks.right));
}

void RecordSession::checkLimitAndGaps() {
  if (!capture_) return;
  const double elapsed = std::chrono::duration<double>(env_.clock->now() - startedAt_).count();
  if (elapsed >= limit_.seconds) {
    stop(StopReason::limit);
    return;
  }
  // The near-limit warning fires once, 900 s before the limit. Example: a 2 h limit (7200 s) warns
  // at 6300 s, and a limit under 15 minutes warns on the first tick.
  if (!hasWarnedNear_ && elapsed >= std::max(limit_.seconds - 900, 0.0)) {
    hasWarnedNear_ = true;
    warn("limit_near", "The recording stops in 15 minutes.");
  }
  checkWrites();
}

std::string RecordSession::formatBytes(std::uint64_t bytes) {
  // g_format_size returns newly allocated text that must be released with g_free.
  gchar* text = g_format_size(bytes);
  std::string result(text);
  g_free(text);
  return result;
}

std::string RecordSession::freeSpaceText() {
  const auto bytes = env_.freeSpace ? env_.freeSpace(out_.parent_path()) : std::nullopt;
  if (!bytes) return "Free space on the disk is unknown.";
  return formatBytes(*bytes) + " free on the disk.";
}

void RecordSession::checkWrites() {
  // writes_ compares the capture's failed-write count and status with earlier ticks, and returns
  // nothing when no report is due.
  const auto report =
      writes_.observe(capture_->failedWriteCount(), capture_->lastFailedWriteStatus());
  if (!report) return;
  const std::int64_t n = report->failedWrites;
  switch (report->kind) {
    case WriteWatch::Report::Kind::failing:
      warn("write_gaps",
           "Audio couldn't be written: " + WriteWatch::kind(report->status) + " (OSStatus " +
               std::to_string(report->status) + "). " + freeSpaceText(),
           n);
      break;
    case WriteWatch::Report::Kind::notSaving:
      log("no audio has reached the file for " + std::to_string(WriteWatch::failingSeconds) +
          " s (" + std::to_string(n) + " writes refused)");
      send(SavingMessage{false, n});
      break;
    case WriteWatch::Report::Kind::stillFailing:
      warn("write_gaps", AudioRecorder::gapsProblem(n).value_or(""), n);
      break;
    case WriteWatch::Report::Kind::saving:
      log("audio reaches the file again (" + std::to_string(n) + " writes were refused)");
      send(SavingMessage{true, n});
      break;
  }
}

void RecordSession::announceFirstAudio() {
  if (hasAnnouncedFirstAudio_ || !capture_) return;
  // The first-audio line is sent at most once, and only after the meter has a first-audio clock.
  if (const auto clock = capture_->meter().firstAudioClock()) {
    hasAnnouncedFirstAudio_ = true;
    send(FirstAudioMessage{*clock});
  }
}

void RecordSession::checkAudioFlow() {
  if (!capture_) return;
  announceFirstAudio();
  // flow_ returns nothing when no line is due; otherwise it returns whether audio is flowing.
  const auto flowing = flow_.observe(capture_->meter().cycles(), env_.clock->uptimeSeconds());
  if (!flowing) return;
  send(AudioFlowMessage{*flowing});
  if (*flowing) {
    log("audio is arriving from " + micName_);
  } else {
    log("no audio has arrived from " + micName_ + " for " +
        std::to_string(int(AudioFlowWatch::stallSeconds)) + " s");
  }
}

void RecordSession::stop(StopReason reason) {
  // Only the first stop acts, and a stop before the capture exists does nothing.
  if (isStopping_ || !capture_) return;
  isStopping_ = true;
  timers_.clear();
  resumeTimer_.reset();
  outputSettle_.reset();
  unwatchService();
  // A stop asked for while the service is away keeps the file as long as the meeting was;
  // one for good (the service never came back) ends it where the audio ended.
  if (isInterrupted_ && reason != StopReason::micLost) capture_->keepTimelineToNow();
  if (outputWatch_) outputWatch_->stop();

  int status = 0;
  std::optional<RecorderFailure> failed;
  try {
    // A failure while finishing the file becomes a file-I/O failure whose error line takes the
    // place of the stopped line.
    capture_->stop();
  } catch (const std::exception& failure) {
    failed = RecorderFailure::fileIOFailed(describe(failure));
  }
  if (failed) {
    send(ErrorMessage{failed->code(), failed->message()});
    status = failed->exitStatus();
  } else {
    announceFirstAudio();
    // Frames are read back from the finished file. Example: 480,000 frames at 48,000 Hz report
    // 10.0 s.
    const std::int64_t frames = env_.fileFrames(out_);
    send(StoppedMessage{out_.string(), frames, double(frames) / capture_->sampleRate(),
                        capture_->failedWriteCount(), std::string(rawValue(reason))});
    // A limit stop still sends stopped, then the limit error and its exit status.
    if (reason == StopReason::limit) {
      const RecorderFailure limit = RecorderFailure::limitReached();
      send(ErrorMessage{limit.code(), limit.message()});
      status = limit.exitStatus();
    }
  }
  activity_.end();
  // std::exchange empties finish_, so the callback runs at most once.
  if (auto finish = std::exchange(finish_, nullptr)) finish(status);
}

}  // namespace pellora
