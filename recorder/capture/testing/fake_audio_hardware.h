#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// A scriptable hardware layer for tests: objects and properties with canned answers, failures
// injectable at every step, listeners the test fires through the main queue, and simulated
// devices whose own thread calls the input callback.
//
// Main thread only, except that a simulated device's thread calls the registered callback.
class FakeAudioHardware : public AudioHardware {
 public:
  enum class Step {
    addListener,
    removeListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    destroyIOProc,
    startDevice,
    stopDevice,
  };

  struct Device {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    std::vector<std::uint32_t> inputStreams;   // channels per input stream
    std::vector<std::uint32_t> outputStreams;  // channels per output stream
    double rate = 48000;
  };

  // What the simulated device plays: sample(frame, stream, channel) for each stream layout.
  struct Simulation {
    std::vector<std::uint32_t> streamChannels;
    std::uint32_t framesPerCycle = 1024;
    double rate = 48000;
    bool realTimePace = false;  // false: as fast as possible
    std::uint64_t cycles = 0;   // 0: until the device stops
    std::function<float(std::uint64_t frame, std::uint32_t stream, std::uint32_t channel)> sample;
  };

  FakeAudioHardware();
  ~FakeAudioHardware() override;

  // --- Scripting ---------------------------------------------------------------------------
  void setProperty(AudioObjectID object, const PropertyAddress& address,
                   std::vector<std::byte> bytes, std::vector<std::byte> qualifier = {});
  template <class T>
  void setValue(AudioObjectID object, FourCharCode selector, T value,
                FourCharCode scope = audio::kScopeGlobal) {
    std::vector<std::byte> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    setProperty(object, {selector, scope, 0}, std::move(bytes));
  }
  void setString(AudioObjectID object, FourCharCode selector, const std::string& text);
  void setObjects(AudioObjectID object, FourCharCode selector, std::vector<AudioObjectID> ids);
  void setStreams(AudioObjectID device, FourCharCode scope, std::vector<std::uint32_t> channels);
  // 'id2p' of `pid`.
  void setProcessObject(std::int32_t pid, AudioObjectID process);
  // Adds the device's uid, name, rate, streams and 'livn' 1, and appends it to 'dev#'.
  void addDevice(const Device& device);
  void setDefaultInput(AudioObjectID device);
  void setDefaultOutput(AudioObjectID device);

  // Every read of the property (size and data) answers `status`.
  void failProperty(AudioObjectID object, FourCharCode selector, AudioStatus status);
  // Only the data read answers `status`; the size query still succeeds.
  void failPropertyData(AudioObjectID object, FourCharCode selector, AudioStatus status);
  // Every read of the object answers '!obj'.
  void removeObject(AudioObjectID object);
  void failStep(Step step, AudioStatus status) { stepFailures_[step] = status; }
  void clearFailures() { stepFailures_.clear(); }
  // createIOProc answers success without a handle.
  bool ioProcAnswersNoHandle = false;
  // The rate of a new aggregate device; absent: the rate of its master.
  std::optional<double> aggregateRate;
  // Channels of a tap inside an aggregate device.
  std::uint32_t tapChannels = 2;

  // --- Listeners ---------------------------------------------------------------------------
  std::size_t listenerCount(AudioObjectID object, const PropertyAddress& address) const;
  // Posts every listener of (object, address) to the main queue, as the layer would.
  void notify(AudioObjectID object, const PropertyAddress& address);
  // Dispatches what is pending on the main queue (GLib's default context).
  static void runMainQueue();

  // --- Observations ------------------------------------------------------------------------
  std::vector<std::string> calls;  // "createProcessTap", "startDevice", ... in order
  std::vector<ProcessTapDescription> tapsCreated;
  std::vector<AggregateDeviceDescription> aggregatesCreated;
  std::set<AudioObjectID> liveTaps;
  std::set<AudioObjectID> liveAggregates;
  std::size_t liveIOProcs() const { return procs_.size(); }
  bool isRunning(AudioObjectID device) const;

  // --- Devices -----------------------------------------------------------------------------
  // Calls the running callback of `device` on this thread. False when none is running.
  bool deliver(AudioObjectID device, const AudioBufferList& input, const AudioTimeStamp& time);
  // From the next startDevice of `device`, a thread of its own runs `simulation`.
  void simulate(AudioObjectID device, Simulation simulation);
  // Waits until the simulation of `device` has run all its cycles.
  void waitForSimulation(AudioObjectID device);

  // --- AudioHardware -----------------------------------------------------------------------
  AudioStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::span<const std::byte> qualifier, std::uint32_t& size) override;
  AudioStatus propertyData(AudioObjectID object, const PropertyAddress& address,
                           std::span<const std::byte> qualifier, std::uint32_t& size,
                           void* data) override;
  AudioStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                                  PropertyListener listener, ListenerID& id) override;
  AudioStatus removePropertyListener(AudioObjectID object, const PropertyAddress& address,
                                     ListenerID id) override;
  AudioStatus createProcessTap(const ProcessTapDescription& description,
                               AudioObjectID& tap) override;
  AudioStatus destroyProcessTap(AudioObjectID tap) override;
  AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObjectID& device) override;
  AudioStatus destroyAggregateDevice(AudioObjectID device) override;
  AudioStatus createIOProc(AudioObjectID device, AudioInputCallback callback,
                           IOProcID& proc) override;
  AudioStatus destroyIOProc(AudioObjectID device, IOProcID proc) override;
  AudioStatus startDevice(AudioObjectID device, IOProcID proc) override;
  AudioStatus stopDevice(AudioObjectID device, IOProcID proc) override;
  std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) const override { return hostTime; }
  std::uint64_t currentHostTime() const override;

 private:
  struct Key {
    AudioObjectID object;
    FourCharCode selector;
    FourCharCode scope;
    std::vector<std::byte> qualifier;
    auto operator<=>(const Key&) const = default;
  };
  struct Listener {
    AudioObjectID object;
    PropertyAddress address;
    std::shared_ptr<PropertyListener> call;
  };
  struct Proc {
    AudioObjectID device;
    AudioInputCallback callback;
    bool running = false;
  };
  struct Runner {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
  };

  AudioStatus lookup(AudioObjectID object, const PropertyAddress& address,
                     std::span<const std::byte> qualifier, const std::vector<std::byte>*& bytes,
                     bool dataStep) const;
  std::optional<AudioStatus> stepFailure(Step step) const;
  void startSimulation(AudioObjectID device, const AudioInputCallback& callback);
  void stopSimulation(AudioObjectID device);

  std::map<Key, std::vector<std::byte>> properties_;
  std::map<std::pair<AudioObjectID, FourCharCode>, AudioStatus> failures_;
  std::map<std::pair<AudioObjectID, FourCharCode>, AudioStatus> dataFailures_;
  std::set<AudioObjectID> removed_;
  std::map<Step, AudioStatus> stepFailures_;
  std::map<ListenerID, Listener> listeners_;
  std::map<IOProcID, Proc> procs_;
  std::map<AudioObjectID, Simulation> simulations_;
  std::map<AudioObjectID, std::unique_ptr<Runner>> runners_;
  std::vector<AudioObjectID> devices_;
  std::map<std::string, AudioObjectID> uids_;
  std::shared_ptr<bool> alive_;
  AudioObjectID nextObject_ = 1000;
  std::uint64_t nextHandle_ = 1;
};

}  // namespace pellora
