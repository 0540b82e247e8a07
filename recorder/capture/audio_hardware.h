#pragma once

// The audio hardware layer: the small set of operations the capture code needs from the
// system's audio service. Objects have 32-bit ids, properties are addressed by
// four-character selectors and scopes, every call answers a status (0 = success).
//
// Threads: every operation runs on the main thread, except the host-time functions (any
// thread) and the input callbacks, which the layer calls on the device's real-time thread.
// Property listeners are delivered on the main queue (GLib's default main context).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pellora {

using AudioObjectID = std::uint32_t;
// 0 = success; a four-character code, or on Linux a negative errno, otherwise.
using AudioStatus = std::int32_t;
using FourCharCode = std::uint32_t;

// 'abcd' as the big-endian 32-bit value the layer uses for selectors, scopes and statuses.
constexpr FourCharCode fourCharCode(const char (&code)[5]) {
  return (FourCharCode(std::uint8_t(code[0])) << 24) | (FourCharCode(std::uint8_t(code[1])) << 16) |
         (FourCharCode(std::uint8_t(code[2])) << 8) | FourCharCode(std::uint8_t(code[3]));
}

namespace audio {

constexpr AudioObjectID kUnknownObject = 0;
constexpr AudioObjectID kSystemObject = 1;

// Scopes.
constexpr FourCharCode kScopeGlobal = fourCharCode("glob");
constexpr FourCharCode kScopeInput = fourCharCode("inpt");
constexpr FourCharCode kScopeOutput = fourCharCode("outp");

// Selectors, with the type of their data.
// System object:
constexpr FourCharCode kDevices = fourCharCode("dev#");              // AudioObjectID[]
constexpr FourCharCode kDefaultInputDevice = fourCharCode("dIn ");   // AudioObjectID
constexpr FourCharCode kDefaultOutputDevice = fourCharCode("dOut");  // AudioObjectID
constexpr FourCharCode kProcessObjects = fourCharCode("prs#");       // AudioObjectID[]
// Qualifier: the process id (int32_t). Answers 0 when the process owns no audio.
constexpr FourCharCode kTranslatePIDToProcessObject = fourCharCode("id2p");  // AudioObjectID
// uint32_t: 1 while the process is connected to the audio service, 0 while it is out of reach
// (the server restarted or crashed; the layer connects again by itself). Listeners hear both
// edges; every device object of the lost connection reads as gone, and the devices found
// after it come back are new objects. Readable while the service is out of reach.
constexpr FourCharCode kServiceIsRunning = fourCharCode("srun");
// Devices:
constexpr FourCharCode kNominalSampleRate = fourCharCode("nsrt");    // double
constexpr FourCharCode kStreamConfiguration = fourCharCode("slay");  // stream configuration
constexpr FourCharCode kDeviceUID = fourCharCode("uid ");            // UTF-8 text
constexpr FourCharCode kObjectName = fourCharCode("lnam");           // UTF-8 text
constexpr FourCharCode kDeviceIsAlive = fourCharCode("livn");        // uint32_t, 0 = gone
// Process objects:
constexpr FourCharCode kProcessPID = fourCharCode("ppid");             // int32_t
constexpr FourCharCode kProcessIsRunningInput = fourCharCode("piri");  // uint32_t
constexpr FourCharCode kProcessBundleID = fourCharCode("pbid");        // UTF-8 text

// Statuses.
constexpr AudioStatus kNoError = 0;
constexpr AudioStatus kBadObject = AudioStatus(fourCharCode("!obj"));  // object went away
constexpr AudioStatus kUnknownProperty = AudioStatus(fourCharCode("who?"));
constexpr AudioStatus kBadPropertySize = AudioStatus(fourCharCode("!siz"));
constexpr AudioStatus kIllegalOperation = AudioStatus(fourCharCode("nope"));
constexpr AudioStatus kUnspecifiedError = AudioStatus(fourCharCode("what"));
// The program's own status for a write dropped because the ring was full.
constexpr AudioStatus kRingFull = AudioStatus(fourCharCode("ring"));

}  // namespace audio

struct PropertyAddress {
  FourCharCode selector = 0;
  FourCharCode scope = audio::kScopeGlobal;
  std::uint32_t element = 0;

  bool operator==(const PropertyAddress&) const = default;
};

// Text properties are UTF-8 bytes without a terminator. The stream configuration ('slay') is
// a sequence of uint32_t words: the number of streams, then each stream's channel count.
std::vector<std::byte> encodeStreamConfiguration(std::span<const std::uint32_t> channels);
// The channel counts of an encoded stream configuration; false when the bytes are malformed.
bool decodeStreamConfiguration(std::span<const std::byte> bytes,
                               std::vector<std::uint32_t>& channels);

// A stereo mix-down of the sound of every process except `excludedProcesses`.
struct ProcessTapDescription {
  std::vector<AudioObjectID> excludedProcesses;  // process objects, in order
  std::string uuid;                              // upper-case hex with dashes; the tap's uid
  std::string name;
  bool isPrivate = true;  // visible only to this process
  // 0: the tapped sound stays audible (the user keeps hearing it).
  int muteBehavior = 0;

  bool operator==(const ProcessTapDescription&) const = default;
};

// One member of an aggregate device: key "uid" of a "subdevices" entry.
struct AggregateSubdevice {
  std::string uid;
  bool operator==(const AggregateSubdevice&) const = default;
};

// A tap inside an aggregate device: keys "uid" and "drift" of a "taps" entry.
struct AggregateTap {
  std::string uid;
  bool driftCompensation = true;
  bool operator==(const AggregateTap&) const = default;
};

// The aggregate device's description dictionary, one field per key. Its input channels are
// the subdevices' channels in order, then the taps'.
struct AggregateDeviceDescription {
  std::string name;                            // "name"
  std::string uid;                             // "uid"
  std::string master;                          // "master": the uid of the clock source
  bool isPrivate = true;                       // "private"
  bool isStacked = false;                      // "stacked"
  std::vector<AggregateSubdevice> subdevices;  // "subdevices"
  std::vector<AggregateTap> taps;              // "taps"; empty = no key

  bool operator==(const AggregateDeviceDescription&) const = default;
};

// One input stream of a cycle: interleaved 32-bit floats, `channels` per frame.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  const float* data = nullptr;  // may be null: the stream delivered nothing
};

// The input of one cycle: one buffer per input stream, the microphone's before the tap's.
struct AudioBufferList {
  std::uint32_t count = 0;
  const AudioBuffer* buffers = nullptr;
};

struct AudioTimeStamp {
  std::uint64_t hostTime = 0;  // host-clock ticks
  bool hostTimeValid = false;
};

// Words for people: what `selector` reads ("the default input device"), and what `status`
// means ("the audio device went away"; a negative errno is the system's text for it).
std::string describeSelector(FourCharCode selector);
std::string describeAudioStatus(AudioStatus status);

// Runs on the device's real-time thread: must not allocate, lock or log.
using AudioInputCallback = std::function<void(const AudioBufferList&, const AudioTimeStamp&)>;
// Runs on the main queue after every change of the watched property.
using PropertyListener = std::function<void()>;

using ListenerID = std::uint64_t;
using IOProcID = std::uint64_t;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Size in bytes of a property's current data. `qualifier` is selector-specific.
  virtual AudioStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       std::span<const std::byte> qualifier,
                                       std::uint32_t& size) = 0;
  // Reads at most `size` bytes into `data`; `size` becomes the number of bytes written.
  virtual AudioStatus propertyData(AudioObjectID object, const PropertyAddress& address,
                                   std::span<const std::byte> qualifier, std::uint32_t& size,
                                   void* data) = 0;

  // `id` names the listener for removal.
  virtual AudioStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                                          PropertyListener listener, ListenerID& id) = 0;
  virtual AudioStatus removePropertyListener(AudioObjectID object, const PropertyAddress& address,
                                             ListenerID id) = 0;

  virtual AudioStatus createProcessTap(const ProcessTapDescription& description,
                                       AudioObjectID& tap) = 0;
  virtual AudioStatus destroyProcessTap(AudioObjectID tap) = 0;

  virtual AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID& device) = 0;
  virtual AudioStatus destroyAggregateDevice(AudioObjectID device) = 0;

  // The callback is not called before startDevice nor after stopDevice returns success. A
  // failed stopDevice means it may still run: the caller must then keep everything the
  // callback uses, and not destroy the IO proc or the device under it.
  virtual AudioStatus createIOProc(AudioObjectID device, AudioInputCallback callback,
                                   IOProcID& proc) = 0;
  virtual AudioStatus destroyIOProc(AudioObjectID device, IOProcID proc) = 0;
  virtual AudioStatus startDevice(AudioObjectID device, IOProcID proc) = 0;
  virtual AudioStatus stopDevice(AudioObjectID device, IOProcID proc) = 0;

  // What a status of this layer means, for a person: the back end names its service where
  // the status came from it. Main thread.
  virtual std::string describeStatus(AudioStatus status) const {
    return describeAudioStatus(status);
  }

  // Any thread.
  virtual std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) const = 0;
  virtual std::uint64_t currentHostTime() const = 0;
};

// The platform's back end (PipeWire), made on first use on the main thread and kept for the
// life of the process.
AudioHardware& systemAudioHardware();

}  // namespace pellora
