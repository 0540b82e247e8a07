/*
 * Answers property queries for audio objects. The system object is served directly. Any other ID
 * is looked up in objects_ and dispatched by its kind to the node, process, tap or aggregate
 * reader. Each reader encodes its value into a byte vector with bytesOf, and propertyDataSize and
 * propertyData both call read and then report that vector's length or copy it out. Listeners live
 * in listeners_ under increasing IDs, and a removal must name the same object and selector they
 * were added with.
 */
#include <algorithm>
#include <cstring>

#include "recorder/capture/pipewire/pipewire_hardware.h"

namespace pellora::pipewire {

// ---- Properties ---------------------------------------------------------------------------

AudioStatus PipeWireAudioHardware::read(AudioObjectID object, const PropertyAddress& address,
                                        std::span<const std::byte> qualifier,
                                        std::vector<std::byte>& out) {
  if (object == audio::kSystemObject) {
    if (address.selector == audio::kServiceIsRunning) {
      // kServiceIsRunning is 1 only when connection_ is 0, and it is answered even while the
      // connection is failing, so callers can poll it.
      out = bytesOf(std::uint32_t(connection_ == 0 ? 1 : 0));
      return audio::kNoError;
    }
    // Every other system property fails with the nonzero connection status itself as the error
    // code.
    if (connection_ != 0) return connection_;
    return readSystem(address, qualifier, out);
  }
  const auto ref = objects_.find(object);
  if (ref == objects_.end()) return audio::kBadObject;
  switch (ref->second.kind) {
    case ObjectRef::Kind::node: {
      const Node* node = aliveNode(object);
      // A node still registered in objects_ but no longer alive answers only kDeviceIsAlive, with
      // 0, so a watcher can see it vanish; every other selector gets kBadObject.
      if (node == nullptr) {
        if (address.selector != audio::kDeviceIsAlive) return audio::kBadObject;
        out = bytesOf(std::uint32_t(0));
        return audio::kNoError;
      }
      return readNode(*node, address, out);
    }
    case ObjectRef::Kind::process:
      // For process objects the ref's key holds the pid.
      return readProcess(static_cast<std::int32_t>(ref->second.key), address, out);
    case ObjectRef::Kind::tap: {
      // std::map::at throws when taps_ lacks an ID that objects_ lists as a tap, so both maps must
      // be updated together.
      const Tap& tap = taps_.at(object);
      if (address.selector == audio::kDeviceUID) {
        out = bytesOf(tap.uuid);
        return audio::kNoError;
      }
      if (address.selector == audio::kObjectName) {
        out = bytesOf(tap.name);
        return audio::kNoError;
      }
      return audio::kUnknownProperty;
    }
    case ObjectRef::Kind::aggregate:
      return readAggregate(*aggregates_.at(object), address, out);
  }
  // Reached only for a kind value outside the enumerators handled above.
  return audio::kBadObject;
}

AudioStatus PipeWireAudioHardware::readSystem(const PropertyAddress& address,
                                              std::span<const std::byte> qualifier,
                                              std::vector<std::byte>& out) {
  switch (address.selector) {
    // The system-wide lists and defaults are copied from derived_ as they stand, with nothing
    // recomputed here.
    case audio::kDevices:
      out = bytesOf(derived_.devices);
      return audio::kNoError;
    case audio::kDefaultInputDevice:
      out = bytesOf(derived_.defaultInput);
      return audio::kNoError;
    case audio::kDefaultOutputDevice:
      out = bytesOf(derived_.defaultOutput);
      return audio::kNoError;
    case audio::kProcessObjects:
      out = bytesOf(derived_.processes);
      return audio::kNoError;
    case audio::kTranslatePIDToProcessObject: {
      std::int32_t pid = 0;
      // The qualifier must be exactly one int32 pid; for example, an 8-byte qualifier returns
      // kBadPropertySize.
      if (qualifier.size() != sizeof pid) return audio::kBadPropertySize;
      std::memcpy(&pid, qualifier.data(), sizeof pid);
      // Every living process has an object, not only those playing or recording now: a
      // process excluded from a tap before it opens its first stream stays excluded.
      out = bytesOf(isKnownProcess(pid) ? objectForProcess(pid) : AudioObjectID(0));
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

AudioStatus PipeWireAudioHardware::readNode(const Node& node, const PropertyAddress& address,
                                            std::vector<std::byte>& out) {
  // The media class is fetched once and gates the stream configuration below.
  const std::string mediaClass = node.mediaClass();
  const bool isDevice = isDeviceClass(mediaClass);
  switch (address.selector) {
    case audio::kDeviceIsAlive:
      out = bytesOf(std::uint32_t(1));
      return audio::kNoError;
    case audio::kDeviceUID:
      out = bytesOf(text(node.props, PW_KEY_NODE_NAME));
      return audio::kNoError;
    case audio::kObjectName: {
      // The name falls back from description to nick to node name; a node with an empty
      // description and nick reports its node name.
      std::string name = text(node.props, PW_KEY_NODE_DESCRIPTION);
      if (name.empty()) name = text(node.props, PW_KEY_NODE_NICK);
      if (name.empty()) name = text(node.props, PW_KEY_NODE_NAME);
      out = bytesOf(name);
      return audio::kNoError;
    }
    case audio::kNominalSampleRate:
      // The nominal rate is the graph's rate, the same for every node.
      out = bytesOf(graphRate());
      return audio::kNoError;
    case audio::kStreamConfiguration: {
      // Only source, sink and duplex nodes have a stream configuration; stream nodes get
      // kUnknownProperty.
      if (!isDevice) return audio::kUnknownProperty;
      std::vector<std::uint32_t> streams;
      if (address.scope == audio::kScopeInput && isSourceClass(mediaClass)) {
        // Input channels are counted from capture ports. If there are none yet, the audio.channels
        // property is used, and if that is missing too the configuration holds zero streams.
        auto channels = std::uint32_t(capturePorts(node.global).size());
        if (channels == 0)
          channels = std::uint32_t(number(node.props, "audio.channels").value_or(0));
        if (channels > 0) streams.push_back(channels);
      } else if (address.scope == audio::kScopeOutput && isSinkClass(mediaClass)) {
        const auto channels = std::uint32_t(playbackPorts(node.global).size());
        if (channels > 0) streams.push_back(channels);
      }
      // A scope that does not fit the class, such as the input scope on a sink, returns an empty
      // configuration with kNoError.
      out = encodeStreamConfiguration(streams);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

AudioStatus PipeWireAudioHardware::readProcess(std::int32_t pid, const PropertyAddress& address,
                                               std::vector<std::byte>& out) {
  if (!isKnownProcess(pid)) return audio::kBadObject;
  const auto capturing = derived_.capturing.find(idByPID_.at(pid));
  // A process with no entry in derived_.capturing reads as not capturing (0).
  const std::uint32_t isCapturing = capturing == derived_.capturing.end() ? 0 : capturing->second;
  switch (address.selector) {
    case audio::kProcessPID:
      out = bytesOf(pid);
      return audio::kNoError;
    case audio::kProcessIsRunningInput:
      out = bytesOf(isCapturing);
      return audio::kNoError;
    case audio::kProcessBundleID: {
      const auto id = bundleID(pid);
      // A process without a bundle ID reports the property as unknown rather than returning an
      // empty value.
      if (!id) return audio::kUnknownProperty;
      out = bytesOf(*id);
      return audio::kNoError;
    }
    case audio::kObjectName: {
      // The name the program gives its audio streams (application.name).
      const std::string* name = streamText(pid, PW_KEY_APP_NAME);
      // An empty application name is treated the same as a missing one.
      if (name == nullptr || name->empty()) return audio::kUnknownProperty;
      out = bytesOf(*name);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

AudioStatus PipeWireAudioHardware::readAggregate(const Aggregate& aggregate,
                                                 const PropertyAddress& address,
                                                 std::vector<std::byte>& out) {
  switch (address.selector) {
    case audio::kDeviceIsAlive:
      // An aggregate counts as alive unless its filter has failed.
      out = bytesOf(std::uint32_t(aggregate.filterFailed ? 0 : 1));
      return audio::kNoError;
    case audio::kDeviceUID:
      out = bytesOf(aggregate.uid);
      return audio::kNoError;
    case audio::kObjectName:
      out = bytesOf(aggregate.name);
      return audio::kNoError;
    case audio::kNominalSampleRate:
      // The rate is encoded as a double.
      out = bytesOf(double(aggregate.rate));
      return audio::kNoError;
    case audio::kStreamConfiguration: {
      std::vector<std::uint32_t> streams;
      // Input scope lists the mic stream first and then a 2-channel tap stream when present; for
      // example, 1 mic channel with a tap gives {1, 2}. Output scope is always empty.
      if (address.scope == audio::kScopeInput) {
        streams.push_back(aggregate.micChannels);
        if (aggregate.hasTap) streams.push_back(2);
      }
      out = encodeStreamConfiguration(streams);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

AudioStatus PipeWireAudioHardware::propertyDataSize(AudioObjectID object,
                                                    const PropertyAddress& address,
                                                    std::span<const std::byte> qualifier,
                                                    std::uint32_t& size) {
  // The size comes from performing the full read and measuring it; on error, size is left
  // untouched.
  std::vector<std::byte> bytes;
  const AudioStatus status = read(object, address, qualifier, bytes);
  if (status == audio::kNoError) size = std::uint32_t(bytes.size());
  return status;
}

AudioStatus PipeWireAudioHardware::propertyData(AudioObjectID object,
                                                const PropertyAddress& address,
                                                std::span<const std::byte> qualifier,
                                                std::uint32_t& size, void* data) {
  std::vector<std::byte> bytes;
  const AudioStatus status = read(object, address, qualifier, bytes);
  if (status != audio::kNoError) return status;
  // Fixed-size selectors reject a buffer that is too small, while variable ones such as lists and
  // strings are truncated. For example, a 6-byte buffer for a 10-byte name receives the first 6
  // bytes.
  const bool fixedSize =
      address.selector == audio::kDefaultInputDevice ||
      address.selector == audio::kDefaultOutputDevice ||
      address.selector == audio::kTranslatePIDToProcessObject ||
      address.selector == audio::kNominalSampleRate || address.selector == audio::kDeviceIsAlive ||
      address.selector == audio::kProcessPID || address.selector == audio::kProcessIsRunningInput;
  if (fixedSize && size < bytes.size()) return audio::kBadPropertySize;
  // On return, size holds the number of bytes actually copied.
  size = std::min<std::uint32_t>(size, std::uint32_t(bytes.size()));
  if (size > 0) std::memcpy(data, bytes.data(), size);
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::addPropertyListener(AudioObjectID object,
                                                       const PropertyAddress& address,
                                                       PropertyListener listener, ListenerID& id) {
  if (object == audio::kSystemObject) {
    // The system's listeners outlive a lost connection: they hear of the new one.
    if (connection_ != 0 && !hasConnected_) return connection_;
  } else {
    const auto ref = objects_.find(object);
    if (ref == objects_.end()) return audio::kBadObject;
    // Nodes must be alive to take listeners; other kinds only need to be registered.
    if (ref->second.kind == ObjectRef::Kind::node && aliveNode(object) == nullptr) {
      return audio::kBadObject;
    }
  }
  // An empty std::function is rejected before an ID is consumed.
  if (!listener) return audio::kIllegalOperation;
  // IDs come from a counter that only increases.
  id = nextListener_++;
  listeners_[id] = {object, address, std::make_shared<PropertyListener>(std::move(listener))};
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::removePropertyListener(AudioObjectID object,
                                                          const PropertyAddress& address,
                                                          ListenerID id) {
  const auto it = listeners_.find(id);
  // Removal checks the ID, the object and the selector, but not the address scope.
  if (it == listeners_.end() || it->second.object != object ||
      it->second.address.selector != address.selector) {
    return audio::kIllegalOperation;
  }
  listeners_.erase(it);
  return audio::kNoError;
}

}  // namespace pellora::pipewire
