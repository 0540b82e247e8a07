#include "recorder/capture/audio_recorder.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/monotonic_clock.h"

namespace pellora {

namespace {

std::string upperCaseUUID() {
  gchar* text = g_uuid_string_random();
  std::string uuid(text);
  g_free(text);
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return uuid;
}

std::string rateText(double rate) { return std::to_string(static_cast<long long>(rate)); }

// Keeps what a stuck thread may still use reachable, and never destroyed, to the process's
// end. The list itself is never destroyed either: the thread may outlive static destructors.
template <class T>
void keepUntilExit(std::unique_ptr<T> object) {
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::shared_ptr<T>(std::move(object)));
}

}  // namespace

std::string CaptureDetails::description() const {
  std::string text = "mic \"" + micName + "\" (" + micUID + ") at ";
  text += micRate ? rateText(*micRate) + " Hz" : std::string("unknown rate");
  text += ", " + std::to_string(micChannels) + " ch; ";
  if (systemChannels < 1) {
    text += "no system audio";
  } else {
    text += "system audio " + std::to_string(systemChannels) + " ch";
    if (output) text += ", " + output->description();
  }
  text += "; capture device at " + rateText(deviceRate) + " Hz";
  return text;
}

std::optional<std::string> AudioRecorder::gapsProblem(std::int64_t failedWrites) {
  if (failedWrites < 1) return std::nullopt;
  const std::string buffers =
      failedWrites == 1 ? "1 buffer" : std::to_string(failedWrites) + " buffers";
  return "Some audio couldn't be written (" + buffers + "). The recording may have gaps.";
}

StereoCaptureFactory AudioRecorder::factory(AudioHardware& hardware) {
  return [&hardware](const RecordingRequest& request, std::function<void()> onMicLost) {
    return std::unique_ptr<StereoCapture>(
        std::make_unique<AudioRecorder>(hardware, request, std::move(onMicLost)));
  };
}

AudioRecorder::AudioRecorder(AudioHardware& hardware, const RecordingRequest& request,
                             std::function<void()> onMicLost, WavWriter::WriteFrames writeFrames)
    : hardware_(hardware),
      request_(request),
      onMicLost_(std::move(onMicLost)),
      realtime_(std::make_unique<Realtime>(hardware)),
      path_(request.path),
      micID_(request.mic.id) {
  const AudioObject reader(hardware_);
  details_.micName = request.mic.name;
  details_.micUID = request.mic.uid;
  const std::vector<std::uint32_t> micStreams = reader.inputStreams(micID_);
  realtime_->micBuffers = std::max<std::uint32_t>(std::uint32_t(micStreams.size()), 1);
  for (std::uint32_t count : micStreams) details_.micChannels += count;
  std::string tapUID;
  if (request.includesSystemAudio) createTap(request, tapUID);
  try {
    createAggregate(request.mic.uid, tapUID);
  } catch (...) {
    if (tapID_) hardware_.destroyProcessTap(*tapID_);
    throw;
  }
  start(request, std::move(writeFrames));
}

void AudioRecorder::createTap(const RecordingRequest& request, std::string& tapUID) {
  const AudioObject reader(hardware_);
  ProcessTapDescription description;
  if (request.excludesOwnProcess) {
    if (const AudioObjectID own = reader.processObject(std::int32_t(getpid()))) {
      description.excludedProcesses.push_back(own);
    }
  }
  for (std::int32_t pid : request.excludedPIDs) {
    // A process that plays no audio has no object and needs no excluding.
    if (const AudioObjectID process = reader.processObject(pid)) {
      description.excludedProcesses.push_back(process);
    }
  }
  description.uuid = upperCaseUUID();
  description.name = tapName;
  description.isPrivate = true;
  description.muteBehavior = 0;
  AudioObjectID tap = audio::kUnknownObject;
  AudioStatus status = hardware_.createProcessTap(description, tap);
  if (status == audio::kNoError && tap == audio::kUnknownObject) status = -1;
  if (status != audio::kNoError) {
    throw AudioObject::Failure("create system audio tap", status, hardware_.describeStatus(status));
  }
  tapID_ = tap;
  tapUID = description.uuid;
}

void AudioRecorder::createAggregate(const std::string& micUID, const std::string& tapUID) {
  AggregateDeviceDescription description;
  description.name = deviceName;
  description.uid = deviceUIDPrefix + upperCaseUUID();
  description.master = micUID;
  description.isPrivate = true;
  description.isStacked = false;
  description.subdevices = {AggregateSubdevice{micUID}};
  if (!tapUID.empty()) description.taps = {AggregateTap{tapUID, true}};
  AudioObjectID device = audio::kUnknownObject;
  AudioStatus status = hardware_.createAggregateDevice(description, device);
  if (status == audio::kNoError && device == audio::kUnknownObject) status = -1;
  if (status != audio::kNoError) {
    throw AudioObject::Failure("create aggregate device", status, hardware_.describeStatus(status));
  }
  aggregateID_ = device;
}

void AudioRecorder::start(const RecordingRequest& request, WavWriter::WriteFrames writeFrames) {
  // Set once the file at `path_` is ours to remove.
  bool fileCreated = false;
  try {
    const AudioObject reader(hardware_);
    Realtime& rt = *realtime_;
    rt.stereo = std::make_unique<float[]>(maxCallbackFrames * 2);
    details_.deviceRate =
        reader.read(aggregateID_, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
    const std::uint32_t aggregateChannels = reader.inputChannelCount(aggregateID_);
    details_.systemChannels =
        aggregateChannels > details_.micChannels ? aggregateChannels - details_.micChannels : 0;
    rt.micChannels = details_.micChannels;
    rt.systemChannels = details_.systemChannels;
    try {
      details_.micRate = reader.read(micID_, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
    } catch (const AudioObject::Failure&) {
    }
    if (request.includesSystemAudio) {
      try {
        details_.output = OutputDevice::current(hardware_);
      } catch (const AudioObject::Failure&) {
      }
    }

    WavWriter::Options options;
    options.path = path_;
    if (request.newFileOnly) options.creation = WavFile::Creation::newOnly;
    options.deviceRate = details_.deviceRate;
    options.gapSlots = gapSlots;
    options.writeFrames = std::move(writeFrames);
    try {
      rt.writer = std::make_unique<WavWriter>(std::move(options));
    } catch (const WavFile::FailureAfterCreation&) {
      fileCreated = true;  // the writer made the file and leaves its removal to us
      throw;
    }
    fileCreated = true;

    rt.rate = details_.deviceRate;
    // The timeline starts now: an outage before the first cycle is silence from here.
    rt.lastEnd.store(MonotonicClock::nanoseconds(), std::memory_order_relaxed);
    startCallback();
  } catch (...) {
    removeListeners();
    if (procID_ && hardware_.stopDevice(aggregateID_, *procID_) != audio::kNoError) {
      // As in stop: a callback may still run, so all it uses stays, the file included.
      callbackMayRun_ = true;
      releaseRealtime();
      throw;
    }
    if (procID_) hardware_.destroyIOProc(aggregateID_, *procID_);
    procID_.reset();
    hardware_.destroyAggregateDevice(aggregateID_);
    if (tapID_) hardware_.destroyProcessTap(*tapID_);
    if (realtime_->writer) {
      try {
        realtime_->writer->close();
      } catch (const AudioObject::Failure&) {
      }
      releaseRealtime();
    }
    if (fileCreated) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    realtime_->stereo.reset();
    throw;
  }
}

void AudioRecorder::startCallback() {
  Realtime& rt = *realtime_;
  IOProcID proc = 0;
  AudioStatus status = hardware_.createIOProc(
      aggregateID_,
      [&rt](const AudioBufferList& input, const AudioTimeStamp& time) { rt.process(input, time); },
      proc);
  if (status == audio::kNoError && proc == 0) status = -1;
  if (status != audio::kNoError) {
    throw AudioObject::Failure("create IOProc", status, hardware_.describeStatus(status));
  }
  procID_ = proc;

  status = hardware_.startDevice(aggregateID_, *procID_);
  if (status != audio::kNoError) {
    // Never started: nothing to stop, only the IO proc to destroy.
    hardware_.destroyIOProc(aggregateID_, *procID_);
    procID_.reset();
    throw AudioObject::Failure("start recording", status, hardware_.describeStatus(status));
  }

  ListenerID listener = 0;
  const AudioObjectID mic = micID_;
  status = hardware_.addPropertyListener(
      mic, aliveAddress, [this, mic] { deviceAliveChanged(mic); }, listener);
  if (status != audio::kNoError) {
    throw AudioObject::Failure("watch the microphone", status, hardware_.describeStatus(status));
  }
  aliveListener_ = listener;
  // The capture device itself can go (its node destroyed by another client, the graph's
  // rate moved under it): that ends the recording the same way, with a complete file.
  const AudioObjectID device = aggregateID_;
  status = hardware_.addPropertyListener(
      device, aliveAddress, [this, device] { deviceAliveChanged(device); }, listener);
  if (status != audio::kNoError) {
    throw AudioObject::Failure("watch the capture device", status,
                               hardware_.describeStatus(status));
  }
  deviceListener_ = listener;
}

void AudioRecorder::removeListeners() {
  if (aliveListener_) hardware_.removePropertyListener(micID_, aliveAddress, *aliveListener_);
  aliveListener_.reset();
  if (deviceListener_) {
    hardware_.removePropertyListener(aggregateID_, aliveAddress, *deviceListener_);
  }
  deviceListener_.reset();
}

bool AudioRecorder::releaseDevices() {
  removeListeners();
  if (procID_) {
    if (hardware_.stopDevice(aggregateID_, *procID_) != audio::kNoError) {
      callbackMayRun_ = true;
      return false;
    }
    hardware_.destroyIOProc(aggregateID_, *procID_);
    procID_.reset();
  }
  if (aggregateID_ != audio::kUnknownObject) hardware_.destroyAggregateDevice(aggregateID_);
  aggregateID_ = audio::kUnknownObject;
  if (tapID_) hardware_.destroyProcessTap(*tapID_);
  tapID_.reset();
  return true;
}

void AudioRecorder::suspend() {
  if (isStopped_ || isSuspended_) return;
  isSuspended_ = true;
  // Once released, no callback runs: the main thread may set what the next one reads, and
  // the running flag of the next start publishes it.
  if (releaseDevices()) realtime_->resumed = true;
}

void AudioRecorder::resume(const InputDevice& mic) {
  if (isStopped_ || !isSuspended_ || callbackMayRun_) {
    throw AudioObject::Failure("resume recording", audio::kIllegalOperation);
  }
  const AudioObject reader(hardware_);
  Realtime& rt = *realtime_;
  try {
    const std::vector<std::uint32_t> micStreams = reader.inputStreams(mic.id);
    std::uint32_t micChannels = 0;
    for (std::uint32_t count : micStreams) micChannels += count;
    micID_ = mic.id;
    std::string tapUID;
    if (request_.includesSystemAudio) createTap(request_, tapUID);
    createAggregate(mic.uid, tapUID);
    // The file was made for one rate: a service that came back at another cannot go on
    // writing into it.
    const double rate =
        reader.read(aggregateID_, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
    if (rate != details_.deviceRate) {
      throw AudioObject::Failure(
          "resume recording", audio::kIllegalOperation,
          "the audio system runs at " + std::to_string(static_cast<long long>(rate)) +
              " Hz now, the recording at " +
              std::to_string(static_cast<long long>(details_.deviceRate)) + " Hz");
    }
    const std::uint32_t aggregateChannels = reader.inputChannelCount(aggregateID_);
    rt.micBuffers = std::max<std::uint32_t>(std::uint32_t(micStreams.size()), 1);
    rt.micChannels = micChannels;
    rt.systemChannels = aggregateChannels > micChannels ? aggregateChannels - micChannels : 0;
    startCallback();
    details_.micName = mic.name;
    details_.micUID = mic.uid;
    details_.micChannels = rt.micChannels;
    details_.systemChannels = rt.systemChannels;
  } catch (...) {
    releaseDevices();
    throw;
  }
  request_.mic = mic;
  isSuspended_ = false;
}

void AudioRecorder::keepTimelineToNow() {
  // No callback runs while suspended: the main thread is the writer's only producer.
  if (!isSuspended_ || isStopped_ || callbackMayRun_ || !realtime_->writer) return;
  realtime_->fillGapUntil(MonotonicClock::nanoseconds());
}

void AudioRecorder::Realtime::fillGapUntil(std::uint64_t nanoseconds) noexcept {
  const std::uint64_t last = lastEnd.load(std::memory_order_relaxed);
  if (last == 0 || nanoseconds <= last || rate <= 0) return;
  const auto frames = static_cast<std::uint64_t>(double(nanoseconds - last) * rate / 1e9);
  writer->writeSilence(frames);
  lastEnd.store(nanoseconds, std::memory_order_relaxed);
}

void AudioRecorder::Realtime::process(const AudioBufferList& input,
                                      const AudioTimeStamp& time) noexcept {
  if (input.count == 0 || input.buffers == nullptr || input.buffers[0].channels == 0) return;
  const AudioBuffer& first = input.buffers[0];
  const std::size_t n =
      std::min<std::size_t>(first.byteSize / (first.channels * sizeof(float)), maxCallbackFrames);
  float* stereo = this->stereo.get();
  std::memset(stereo, 0, n * 2 * sizeof(float));

  const float micScale = 1.0f / float(std::max<std::uint32_t>(micChannels, 1));
  const float systemScale = 1.0f / float(std::max<std::uint32_t>(systemChannels, 1));
  // The microphone's streams are the first buffers (one on PipeWire) and system audio the
  // rest, whatever their channel counts: a microphone with as many channels as the tap
  // must never land on the right.
  for (std::uint32_t b = 0; b < input.count; ++b) {
    const AudioBuffer& buffer = input.buffers[b];
    const std::uint32_t c = buffer.channels;
    if (c > 0 && buffer.data != nullptr) {
      const std::size_t frames = std::min<std::size_t>(n, buffer.byteSize / (c * sizeof(float)));
      const bool mic = b < micBuffers;
      const float scale = mic ? micScale : systemScale;
      float* out = stereo + (mic ? 0 : 1);
      const float* in = buffer.data;
      // The common layouts get loops the compiler can vectorise.
      if (c == 1) {
        for (std::size_t i = 0; i < frames; ++i) out[2 * i] += in[i] * scale;
      } else if (c == 2) {
        for (std::size_t i = 0; i < frames; ++i) out[2 * i] += (in[2 * i] + in[2 * i + 1]) * scale;
      } else {
        for (std::size_t i = 0; i < frames; ++i) {
          float sum = 0;
          for (std::uint32_t k = 0; k < c; ++k) sum += in[k];
          out[2 * i] += sum * scale;
          in += c;
        }
      }
    }
  }

  const std::uint64_t nanoseconds = time.hostTimeValid
                                        ? hardware.hostTimeToNanoseconds(time.hostTime)
                                        : MonotonicClock::nanoseconds();
  if (resumed) {
    resumed = false;
    fillGapUntil(nanoseconds);
  }
  float peakLeft = 0;
  float peakRight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    peakLeft = std::max(peakLeft, std::fabs(stereo[2 * i]));
    peakRight = std::max(peakRight, std::fabs(stereo[2 * i + 1]));
  }
  meter.record(peakLeft, peakRight, MonotonicClock::seconds(nanoseconds));
  writer->write(stereo, std::uint32_t(n));
  if (rate > 0) {
    lastEnd.store(nanoseconds + static_cast<std::uint64_t>(double(n) * 1e9 / rate),
                  std::memory_order_relaxed);
  }
}

void AudioRecorder::releaseRealtime() {
  // A writer whose close timed out still runs in the file system and uses itself, and a
  // callback that a stop could not wait out still uses the whole block: either is left to
  // the process's end instead of being destroyed under its thread.
  if (callbackMayRun_) {
    keepUntilExit(std::move(realtime_));
    return;
  }
  if (realtime_ && realtime_->writer && realtime_->writer->hung()) {
    keepUntilExit(std::move(realtime_->writer));
  }
  if (realtime_) realtime_->writer.reset();
}

void AudioRecorder::deviceAliveChanged(AudioObjectID device) {
  if (isStopped_ || isSuspended_) return;
  const AudioObject reader(hardware_);
  // Every device dies with the audio service: that is the owner's to handle (suspend and
  // resume), not a lost microphone.
  if (!reader.serviceIsRunning()) return;
  std::uint32_t alive = 1;
  try {
    alive = reader.read(device, audio::kDeviceIsAlive, audio::kScopeGlobal, std::uint32_t{1});
  } catch (const AudioObject::Failure&) {
    alive = 0;
  }
  if (alive == 0 && onMicLost_) onMicLost_();
}

std::int64_t AudioRecorder::failedWriteCount() const {
  const WavWriter* writer = realtime_ ? realtime_->writer.get() : nullptr;
  return writer ? writer->failedWrites().total().failed : 0;
}

AudioStatus AudioRecorder::lastFailedWriteStatus() const {
  const WavWriter* writer = realtime_ ? realtime_->writer.get() : nullptr;
  return writer ? writer->failedWrites().total().lastStatus : 0;
}

void AudioRecorder::stop() {
  if (isStopped_) return;
  isStopped_ = true;
  removeListeners();
  if (procID_) {
    if (const AudioStatus status = hardware_.stopDevice(aggregateID_, *procID_);
        status != audio::kNoError) {
      // The callback may still be running, or start its last cycle yet: its IO proc, the
      // device and everything it writes into stay as they are. The writer cannot be closed
      // under a producer that may still write; the file keeps what its last drain wrote.
      callbackMayRun_ = true;
      throw AudioObject::Failure("stop recording", status, hardware_.describeStatus(status));
    }
    hardware_.destroyIOProc(aggregateID_, *procID_);
    procID_.reset();
  }
  if (callbackMayRun_) {
    // A suspend that could not wait out its callback: the writer stays open under it.
    throw AudioObject::Failure("stop recording", -ETIMEDOUT, hardware_.describeStatus(-ETIMEDOUT));
  }
  std::optional<AudioObject::Failure> failure;
  try {
    realtime_->writer->close();
  } catch (const AudioObject::Failure& closing) {
    failure = closing;
  }
  if (aggregateID_ != audio::kUnknownObject) hardware_.destroyAggregateDevice(aggregateID_);
  if (tapID_) hardware_.destroyProcessTap(*tapID_);
  realtime_->stereo.reset();
  if (failure) throw *failure;
}

AudioRecorder::~AudioRecorder() {
  try {
    stop();
  } catch (const AudioObject::Failure&) {
  }
  releaseRealtime();
}

}  // namespace pellora
