/*
 * An in-memory audio hardware layer for tests. Properties are byte vectors keyed by object,
 * selector, scope and qualifier. Typed helpers set them, and a single lookup reads them back,
 * applying scripted failures and removed objects. Lifecycle calls append their step name to
 * `calls`, can be made to fail per step, and track live objects. Change notifications are posted
 * to the GLib main context and run from runMainQueue. A started device with a registered
 * simulation gets a thread that feeds generated buffers to its callback until stopped.
 */
#include "recorder/capture/testing/fake_audio_hardware.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "recorder/capture/monotonic_clock.h"

namespace pellora {

namespace {

std::vector<std::byte> bytesOf(std::span<const std::byte> span) {
  return std::vector<std::byte>(span.begin(), span.end());
}

const char* stepName(FakeAudioHardware::Step step) {
  switch (step) {
    case FakeAudioHardware::Step::addListener:
      return "addListener";
    case FakeAudioHardware::Step::removeListener:
      return "removeListener";
    case FakeAudioHardware::Step::createProcessTap:
      return "createProcessTap";
    case FakeAudioHardware::Step::destroyProcessTap:
      return "destroyProcessTap";
    case FakeAudioHardware::Step::createAggregateDevice:
      return "createAggregateDevice";
    case FakeAudioHardware::Step::destroyAggregateDevice:
      return "destroyAggregateDevice";
    case FakeAudioHardware::Step::createIOProc:
      return "createIOProc";
    case FakeAudioHardware::Step::destroyIOProc:
      return "destroyIOProc";
    case FakeAudioHardware::Step::startDevice:
      return "startDevice";
    case FakeAudioHardware::Step::stopDevice:
      return "stopDevice";
  }
  return "?";
}

}  // namespace

// alive_ is shared with posted notifications, so one that runs after destruction does nothing. The
// system object starts with an empty device list, so reading that list succeeds before any
// addDevice.
FakeAudioHardware::FakeAudioHardware() : alive_(std::make_shared<bool>(true)) {
  setObjects(audio::kSystemObject, audio::kDevices, {});
}

// Clears alive_ first so pending idle callbacks become no-ops. It then stops and joins every
// simulation thread, because each one polls a Runner owned here.
FakeAudioHardware::~FakeAudioHardware() {
  *alive_ = false;
  for (auto& [device, runner] : runners_) {
    runner->stop = true;
    if (runner->thread.joinable()) runner->thread.join();
  }
}

// Replaces any earlier value at the same key. The qualifier is part of the key, so one selector
// can hold a different answer per qualifier.
void FakeAudioHardware::setProperty(AudioObjectID object, const PropertyAddress& address,
                                    std::vector<std::byte> bytes,
                                    std::vector<std::byte> qualifier) {
  properties_[Key{object, address.selector, address.scope, std::move(qualifier)}] =
      std::move(bytes);
}

void FakeAudioHardware::setString(AudioObjectID object, FourCharCode selector,
                                  const std::string& text) {
  // Stored without a terminator: "Mic" is three bytes.
  setProperty(object, {selector, audio::kScopeGlobal, 0},
              bytesOf(std::as_bytes(std::span(text.data(), text.size()))));
}

void FakeAudioHardware::setObjects(AudioObjectID object, FourCharCode selector,
                                   std::vector<AudioObjectID> ids) {
  setProperty(object, {selector, audio::kScopeGlobal, 0},
              bytesOf(std::as_bytes(std::span(ids.data(), ids.size()))));
}

void FakeAudioHardware::setStreams(AudioObjectID device, FourCharCode scope,
                                   std::vector<std::uint32_t> channels) {
  setProperty(device, {audio::kStreamConfiguration, scope, 0}, encodeStreamConfiguration(channels));
}

// The PID's bytes form the qualifier and the object ID is the answer, so each PID gets its own
// entry.
void FakeAudioHardware::setProcessObject(std::int32_t pid, AudioObjectID process) {
  std::vector<std::byte> bytes(sizeof process);
  std::memcpy(bytes.data(), &process, sizeof process);
  setProperty(audio::kSystemObject, {audio::kTranslatePIDToProcessObject, audio::kScopeGlobal, 0},
              std::move(bytes), bytesOf(std::as_bytes(std::span(&pid, 1))));
}

// Writes every property a device is read for and marks it alive. uids_ lets createAggregateDevice
// find subdevices by UID; adding another device with the same UID points it at the newer ID.
void FakeAudioHardware::addDevice(const Device& device) {
  setString(device.id, audio::kDeviceUID, device.uid);
  setString(device.id, audio::kObjectName, device.name);
  setValue(device.id, audio::kNominalSampleRate, device.rate);
  setStreams(device.id, audio::kScopeInput, device.inputStreams);
  setStreams(device.id, audio::kScopeOutput, device.outputStreams);
  setValue(device.id, audio::kDeviceIsAlive, std::uint32_t{1});
  // A device added again (it came back) is whole again and listed once.
  removed_.erase(device.id);
  if (std::find(devices_.begin(), devices_.end(), device.id) == devices_.end()) {
    devices_.push_back(device.id);
  }
  uids_[device.uid] = device.id;
  setObjects(audio::kSystemObject, audio::kDevices, devices_);
}

void FakeAudioHardware::setDefaultInput(AudioObjectID device) {
  setValue(audio::kSystemObject, audio::kDefaultInputDevice, device);
}

void FakeAudioHardware::setDefaultOutput(AudioObjectID device) {
  setValue(audio::kSystemObject, audio::kDefaultOutputDevice, device);
}

// Fails both the size read and the data read of this selector on this object, whatever the scope.
void FakeAudioHardware::failProperty(AudioObjectID object, FourCharCode selector,
                                     AudioStatus status) {
  failures_[{object, selector}] = status;
}

// Fails only the data read, so a size query still succeeds and the failure shows at the second
// step of a two-step read.
void FakeAudioHardware::failPropertyData(AudioObjectID object, FourCharCode selector,
                                         AudioStatus status) {
  dataFailures_[{object, selector}] = status;
}

// Property reads on a removed object answer kBadObject until addDevice brings it back; its stored
// properties are kept.
void FakeAudioHardware::removeObject(AudioObjectID object) { removed_.insert(object); }

std::optional<AudioStatus> FakeAudioHardware::stepFailure(Step step) const {
  const auto found = stepFailures_.find(step);
  if (found == stepFailures_.end()) return std::nullopt;
  return found->second;
}

// Checks in a fixed order: removed object, then the failure that covers both steps, then the
// data-only failure when dataStep is set, then the stored value.
AudioStatus FakeAudioHardware::lookup(AudioObjectID object, const PropertyAddress& address,
                                      std::span<const std::byte> qualifier,
                                      const std::vector<std::byte>*& bytes, bool dataStep) const {
  if (removed_.count(object)) return audio::kBadObject;
  if (const auto failed = failures_.find({object, address.selector}); failed != failures_.end()) {
    return failed->second;
  }
  if (dataStep) {
    if (const auto failed = dataFailures_.find({object, address.selector});
        failed != dataFailures_.end()) {
      return failed->second;
    }
  }
  const auto found =
      properties_.find(Key{object, address.selector, address.scope, bytesOf(qualifier)});
  if (found == properties_.end()) {
    // A qualified lookup nobody scripted: the layer knows no such process.
    if (address.selector == audio::kTranslatePIDToProcessObject && object == audio::kSystemObject) {
      static const std::vector<std::byte> none(sizeof(AudioObjectID));
      bytes = &none;
      return audio::kNoError;
    }
    return audio::kUnknownProperty;
  }
  bytes = &found->second;
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::propertyDataSize(AudioObjectID object,
                                                const PropertyAddress& address,
                                                std::span<const std::byte> qualifier,
                                                std::uint32_t& size) {
  const std::vector<std::byte>* bytes = nullptr;
  const AudioStatus status = lookup(object, address, qualifier, bytes, false);
  if (status == audio::kNoError) size = std::uint32_t(bytes->size());
  return status;
}

AudioStatus FakeAudioHardware::propertyData(AudioObjectID object, const PropertyAddress& address,
                                            std::span<const std::byte> qualifier,
                                            std::uint32_t& size, void* data) {
  const std::vector<std::byte>* bytes = nullptr;
  const AudioStatus status = lookup(object, address, qualifier, bytes, true);
  if (status != audio::kNoError) return status;
  // Copies at most the caller's capacity: a 4-byte buffer asking for an 8-byte value gets 4 bytes,
  // and size becomes 4.
  size = std::min<std::uint32_t>(size, std::uint32_t(bytes->size()));
  if (size > 0) std::memcpy(data, bytes->data(), size);
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::addPropertyListener(AudioObjectID object,
                                                   const PropertyAddress& address,
                                                   PropertyListener listener, ListenerID& id) {
  calls.push_back(stepName(Step::addListener));
  if (const auto failed = stepFailure(Step::addListener)) return *failed;
  // Listener IDs and IO proc handles come from the same counter, so no listener ID equals a proc
  // handle. The callback sits behind a shared_ptr so that a posted notification can hold it while
  // it runs.
  id = nextHandle_++;
  listeners_[id] =
      Listener{object, address, std::make_shared<PropertyListener>(std::move(listener))};
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::removePropertyListener(AudioObjectID object,
                                                      const PropertyAddress& address,
                                                      ListenerID id) {
  // Removal must name the object and address the listener was added with; otherwise the listener
  // stays and the call answers kIllegalOperation.
  calls.push_back(stepName(Step::removeListener));
  if (const auto failed = stepFailure(Step::removeListener)) return *failed;
  const auto found = listeners_.find(id);
  if (found == listeners_.end() || found->second.object != object ||
      !(found->second.address == address)) {
    return audio::kIllegalOperation;
  }
  listeners_.erase(found);
  return audio::kNoError;
}

std::size_t FakeAudioHardware::listenerCount(AudioObjectID object,
                                             const PropertyAddress& address) const {
  return std::size_t(std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& entry) {
    return entry.second.object == object && entry.second.address == address;
  }));
}

// Posts one idle callback per matching listener instead of calling it now, so listeners run only
// when the main context is driven, for example by runMainQueue. Each posted item carries the
// listener ID and looks it up again when it runs.
void FakeAudioHardware::notify(AudioObjectID object, const PropertyAddress& address) {
  struct Pending {
    std::weak_ptr<bool> alive;
    FakeAudioHardware* self;
    ListenerID id;
  };
  for (const auto& [id, listener] : listeners_) {
    if (listener.object != object || !(listener.address == address)) continue;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          const auto alive = pending->alive.lock();
          if (alive && *alive) {
            // A listener removed after the change was posted no longer hears of it.
            const auto found = pending->self->listeners_.find(pending->id);
            if (found != pending->self->listeners_.end()) {
              // The copy keeps the callback alive even if it removes its own listener while
              // running.
              const auto call = found->second.call;
              (*call)();
            }
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{alive_, this, id}, [](gpointer data) { delete static_cast<Pending*>(data); });
  }
}

// Dispatches ready sources without blocking until none are left, including notifications that
// listeners post during the loop.
void FakeAudioHardware::runMainQueue() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

AudioStatus FakeAudioHardware::createProcessTap(const ProcessTapDescription& description,
                                                AudioObjectID& tap) {
  calls.push_back(stepName(Step::createProcessTap));
  if (const auto failed = stepFailure(Step::createProcessTap)) return *failed;
  tap = nextObject_++;
  tapsCreated.push_back(description);
  liveTaps.insert(tap);
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::destroyProcessTap(AudioObjectID tap) {
  calls.push_back(stepName(Step::destroyProcessTap));
  if (const auto failed = stepFailure(Step::destroyProcessTap)) return *failed;
  return liveTaps.erase(tap) ? audio::kNoError : audio::kBadObject;
}

AudioStatus FakeAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                     AudioObjectID& device) {
  calls.push_back(stepName(Step::createAggregateDevice));
  if (const auto failed = stepFailure(Step::createAggregateDevice)) return *failed;
  // The aggregate's inputs are each subdevice's input streams in order, then one stream of
  // tapChannels per tap. The rate is the master subdevice's rate, or 48000 when no subdevice is
  // the master; aggregateRate overrides both when set.
  std::vector<std::uint32_t> streams;
  double rate = 48000;
  for (const AggregateSubdevice& sub : description.subdevices) {
    const auto found = uids_.find(sub.uid);
    // An unknown UID, or an input configuration that cannot be read (a removed device included),
    // fails the call before any object is made.
    if (found == uids_.end()) return audio::kBadObject;
    std::uint32_t size = 0;
    const PropertyAddress slay{audio::kStreamConfiguration, audio::kScopeInput, 0};
    if (propertyDataSize(found->second, slay, {}, size) != audio::kNoError) {
      return audio::kBadObject;
    }
    std::vector<std::byte> bytes(size);
    propertyData(found->second, slay, {}, size, bytes.data());
    std::vector<std::uint32_t> channels;
    decodeStreamConfiguration(bytes, channels);
    streams.insert(streams.end(), channels.begin(), channels.end());
    if (sub.uid == description.master) {
      std::uint32_t rateSize = sizeof rate;
      propertyData(found->second, {audio::kNominalSampleRate, audio::kScopeGlobal, 0}, {}, rateSize,
                   &rate);
    }
  }
  for (std::size_t i = 0; i < description.taps.size(); ++i) streams.push_back(tapChannels);
  device = nextObject_++;
  aggregatesCreated.push_back(description);
  liveAggregates.insert(device);
  // The aggregate gets the same properties as an added device, but it is not added to the system
  // device list or to uids_.
  setString(device, audio::kDeviceUID, description.uid);
  setString(device, audio::kObjectName, description.name);
  setValue(device, audio::kNominalSampleRate, aggregateRate.value_or(rate));
  setStreams(device, audio::kScopeInput, streams);
  setValue(device, audio::kDeviceIsAlive, std::uint32_t{1});
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  calls.push_back(stepName(Step::destroyAggregateDevice));
  if (const auto failed = stepFailure(Step::destroyAggregateDevice)) return *failed;
  return liveAggregates.erase(device) ? audio::kNoError : audio::kBadObject;
}

AudioStatus FakeAudioHardware::createIOProc(AudioObjectID device, AudioInputCallback callback,
                                            IOProcID& proc) {
  calls.push_back(stepName(Step::createIOProc));
  if (const auto failed = stepFailure(Step::createIOProc)) return *failed;
  // Reports success but hands back 0 and registers no proc.
  if (ioProcAnswersNoHandle) {
    proc = 0;
    return audio::kNoError;
  }
  proc = nextHandle_++;
  procs_[proc] = Proc{device, std::move(callback)};
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::destroyIOProc(AudioObjectID device, IOProcID proc) {
  calls.push_back(stepName(Step::destroyIOProc));
  if (const auto failed = stepFailure(Step::destroyIOProc)) return *failed;
  const auto found = procs_.find(proc);
  if (found == procs_.end() || found->second.device != device) return audio::kIllegalOperation;
  // Ends the device's simulation first, so no buffer reaches this proc's callback after it is
  // gone.
  stopSimulation(device);
  procs_.erase(found);
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::startDevice(AudioObjectID device, IOProcID proc) {
  calls.push_back(stepName(Step::startDevice));
  if (const auto failed = stepFailure(Step::startDevice)) return *failed;
  const auto found = procs_.find(proc);
  if (found == procs_.end() || found->second.device != device) return audio::kIllegalOperation;
  found->second.running = true;
  // Without a simulation the device is only marked running; buffers then come only through
  // deliver.
  if (simulations_.count(device)) startSimulation(device, found->second.callback);
  return audio::kNoError;
}

AudioStatus FakeAudioHardware::stopDevice(AudioObjectID device, IOProcID proc) {
  calls.push_back(stepName(Step::stopDevice));
  if (const auto failed = stepFailure(Step::stopDevice)) return *failed;
  const auto found = procs_.find(proc);
  if (found == procs_.end() || found->second.device != device) return audio::kIllegalOperation;
  // Joins the simulation thread, so no callback is in progress once this returns.
  stopSimulation(device);
  found->second.running = false;
  return audio::kNoError;
}

// Uses the same monotonic base as the simulation's timestamps.
std::uint64_t FakeAudioHardware::currentHostTime() const { return MonotonicClock::nanoseconds(); }

bool FakeAudioHardware::isRunning(AudioObjectID device) const {
  return std::any_of(procs_.begin(), procs_.end(), [&](const auto& entry) {
    return entry.second.device == device && entry.second.running;
  });
}

// Calls the first running proc on the device synchronously, on the caller's thread. It returns
// false when no proc is running and nothing was delivered.
bool FakeAudioHardware::deliver(AudioObjectID device, const AudioBufferList& input,
                                const AudioTimeStamp& time) {
  for (auto& [id, proc] : procs_) {
    if (proc.device == device && proc.running) {
      proc.callback(input, time);
      return true;
    }
  }
  return false;
}

// Takes effect at the next startDevice; a simulation already running keeps its old settings.
void FakeAudioHardware::simulate(AudioObjectID device, Simulation simulation) {
  simulations_[device] = std::move(simulation);
}

// Replaces any earlier thread. The thread owns copies of the callback and the simulation, and
// shares only the Runner's stop and done flags with this object.
void FakeAudioHardware::startSimulation(AudioObjectID device, const AudioInputCallback& callback) {
  stopSimulation(device);
  auto runner = std::make_unique<Runner>();
  Runner* state = runner.get();
  runner->thread = std::thread([state, callback, simulation = simulations_.at(device)] {
    const std::size_t streams = simulation.streamChannels.size();
    std::vector<std::vector<float>> data(streams);
    std::vector<AudioBuffer> buffers(streams);
    for (std::size_t s = 0; s < streams; ++s) {
      // Interleaved and reused every cycle: 512 frames of 2 channels make 1024 floats, or 4096
      // bytes. A cycles value of 0 runs until stopped.
      data[s].resize(std::size_t(simulation.framesPerCycle) * simulation.streamChannels[s]);
      buffers[s] = AudioBuffer{simulation.streamChannels[s],
                               std::uint32_t(data[s].size() * sizeof(float)), data[s].data()};
    }
    const AudioBufferList list{std::uint32_t(streams), buffers.data()};
    const std::uint64_t startNs = MonotonicClock::nanoseconds();
    const auto startTime = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    for (std::uint64_t cycle = 0; simulation.cycles == 0 || cycle < simulation.cycles; ++cycle) {
      if (state->stop.load()) break;
      for (std::size_t s = 0; s < streams; ++s) {
        const std::uint32_t c = simulation.streamChannels[s];
        for (std::uint32_t i = 0; i < simulation.framesPerCycle; ++i) {
          for (std::uint32_t k = 0; k < c; ++k) {
            // The generator gets the absolute frame number, so a waveform stays continuous across
            // cycles; without a generator the buffers hold silence.
            data[s][std::size_t(i) * c + k] =
                simulation.sample ? simulation.sample(frame + i, std::uint32_t(s), k) : 0.0f;
          }
        }
      }
      // Stamps come from the frame count, not the wall clock: at 48000 Hz, frame 480 is stamped 10
      // ms after the start.
      const auto offset =
          std::chrono::nanoseconds(std::int64_t(double(frame) * 1e9 / simulation.rate));
      callback(list, AudioTimeStamp{startNs + std::uint64_t(offset.count()), true});
      frame += simulation.framesPerCycle;
      // Sleeps until an absolute time measured from the start, so lateness in one cycle does not
      // accumulate. Without realTimePace, cycles run back to back.
      if (simulation.realTimePace) {
        std::this_thread::sleep_until(startTime + std::chrono::nanoseconds(std::int64_t(
                                                      double(frame) * 1e9 / simulation.rate)));
      }
    }
    state->done = true;
  });
  runners_[device] = std::move(runner);
}

void FakeAudioHardware::stopSimulation(AudioObjectID device) {
  const auto found = runners_.find(device);
  if (found == runners_.end()) return;
  found->second->stop = true;
  if (found->second->thread.joinable()) found->second->thread.join();
  runners_.erase(found);
}

// Polls every millisecond until the thread reports done or two minutes pass. It neither stops nor
// joins the thread, so an endless simulation returns only at the deadline.
void FakeAudioHardware::waitForSimulation(AudioObjectID device) {
  const auto found = runners_.find(device);
  if (found == runners_.end()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!found->second->done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace pellora
