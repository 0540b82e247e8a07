#include "recorder/capture/system_audio_self_test.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/audio_recorder.h"
#include "recorder/capture/input_devices.h"
#include "recorder/common/glib_ptr.h"

namespace pellora {

namespace {

// The passes at which the sound starts over: three rings in two seconds.
bool startsSound(int pass) { return pass == 0 || pass == 7 || pass == 14; }

std::string upperCaseUUID() {
  const GCharPtr text(g_uuid_string_random());
  std::string uuid(text.get());
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return uuid;
}

std::filesystem::path systemTemporaryFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

SystemAudioSelfTest::Environment SystemAudioSelfTest::system(Sleep sleep) {
  Environment env;
  env.micStatus = [] { return MicAuthorization::status(); };
  env.makeSound = [] { return makeSystemTestSound(); };
  env.hardware = &systemAudioHardware();
  env.startRecorder = AudioRecorder::factory(*env.hardware);
  env.sleep = std::move(sleep);
  env.temporaryFolder = systemTemporaryFolder();
  env.newUUID = upperCaseUUID;
  return env;
}

std::string SystemAudioSelfTest::temporaryFileName(const std::string& uuid) {
  return "pellora-selftest-" + uuid + ".wav";
}

SystemAudioSelfTest::SystemAudioSelfTest(Environment environment) : env_(std::move(environment)) {}

SystemAudioSelfTest::~SystemAudioSelfTest() {
  sleeping_.reset();
  if (sound_) sound_->stop();
  if (recorder_) {
    try {
      recorder_->stop();
    } catch (const std::exception&) {
      // Nobody is waiting for the answer any more.
    }
  }
  recorder_.reset();
  sound_.reset();
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

void SystemAudioSelfTest::measure(std::function<void(Measurement)> done) {
  done_ = std::move(done);
  if (env_.micStatus() != MicAuthorization::Status::granted) {
    finish(Result::failed(notAuthorizedText));
    return;
  }
  try {
    sound_ = env_.makeSound();
  } catch (const AudioObject::Failure& failure) {
    finish(Result::failed(failure.message()));
    return;
  }
  if (!sound_) {
    finish(Result::failed(noSoundText));
    return;
  }
  path_ = env_.temporaryFolder / temporaryFileName(env_.newUUID());
  try {
    RecordingRequest request;
    request.mic = InputDevices::defaultInput(*env_.hardware);
    request.includesSystemAudio = true;
    // The test sound is this process's own playback: the tap has to hear it.
    request.excludesOwnProcess = false;
    request.path = path_.string();
    // The temporary folder is shared: never write through a name someone else put there.
    request.newFileOnly = true;
    recorder_ = env_.startRecorder(request, [] {});
  } catch (const AudioObject::Failure& failure) {
    // A recorder that could not start has removed what it made; anything still at the name
    // (the name was taken) is not ours to remove.
    path_.clear();
    finish(Result::failed(failure.message()));
    return;
  } catch (const std::exception& failure) {
    path_.clear();
    finish(Result::failed(failure.what()));
    return;
  }
  runPass();
}

void SystemAudioSelfTest::cancel() {
  if (!done_ || cancelled_) return;
  cancelled_ = true;
  // The pass being slept through ends now; the ones after it are skipped.
  if (sleeping_) endPass();
}

void SystemAudioSelfTest::runPass() {
  while (pass_ < passCount && cancelled_) ++pass_;
  if (pass_ >= passCount) {
    finish(std::nullopt);
    return;
  }
  if (startsSound(pass_)) sound_->restart();
  sleeping_ = env_.sleep(passLength, [this] { endPass(); });
}

void SystemAudioSelfTest::endPass() {
  sleeping_.reset();
  // Only the system-audio side counts; the microphone's level is not the question.
  peak_ = std::max(peak_, recorder_->meter().take().right);
  ++pass_;
  runPass();
}

void SystemAudioSelfTest::finish(std::optional<Result> failure) {
  sleeping_.reset();
  if (sound_) sound_->stop();
  if (recorder_) {
    try {
      recorder_->stop();
    } catch (const AudioObject::Failure& stopFailure) {
      if (!failure) failure = Result::failed(stopFailure.message());
    } catch (const std::exception& stopFailure) {
      if (!failure) failure = Result::failed(stopFailure.what());
    }
    recorder_.reset();
  }
  sound_.reset();
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }

  Measurement measurement;
  if (failure) {
    measurement.result = std::move(*failure);
  } else if (cancelled_) {
    measurement.result = Result::failed(interruptedText);
  } else {
    measurement.result = peak_ > heardAbove ? Result::heard() : Result::silent();
    measurement.peak = peak_;
  }
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(measurement));
}

}  // namespace pellora
