/*
 * Turns the hardware layer's status-returning property calls into values or thrown Failures, each
 * naming the step that failed. Fixed-size reads share readValue. Strings, object lists and stream
 * layouts take two calls: first the size, then the data into a buffer of that size, cut to the
 * size the second call reports. inputChannelCount sums what inputStreams returns, and
 * serviceIsRunning turns a failed read into an answer.
 */
#include "recorder/capture/audio_object.h"

#include <cstring>

namespace pellora {

// message_ is built from what_, so it depends on what_ being declared before message_. Reordering
// those fields would read an empty string.
AudioObject::Failure::Failure(std::string whatText, AudioStatus status, std::string reason)
    : what_(std::move(whatText)),
      status_(status),
      message_(what_ + " failed: " + (reason.empty() ? describeAudioStatus(status) : reason)) {}

template <class T>
T AudioObject::readValue(AudioObjectID object, FourCharCode selector, FourCharCode scope,
                         T value) const {
  // size goes in as the buffer's capacity. The caller's value is both the buffer and its starting
  // contents.
  std::uint32_t size = sizeof value;
  const AudioStatus status =
      hardware_.propertyData(object, PropertyAddress{selector, scope, 0}, {}, size, &value);
  if (status != audio::kNoError) {
    throw Failure("read " + describeSelector(selector), status, hardware_.describeStatus(status));
  }
  return value;
}

std::uint32_t AudioObject::read(AudioObjectID object, FourCharCode selector, FourCharCode scope,
                                std::uint32_t value) const {
  return readValue(object, selector, scope, value);
}

double AudioObject::read(AudioObjectID object, FourCharCode selector, FourCharCode scope,
                         double value) const {
  return readValue(object, selector, scope, value);
}

std::string AudioObject::readString(AudioObjectID object, FourCharCode selector) const {
  const std::string what = "read " + describeSelector(selector);
  const PropertyAddress address{selector, audio::kScopeGlobal, 0};
  std::uint32_t size = 0;
  AudioStatus status = hardware_.propertyDataSize(object, address, {}, size);
  if (status != audio::kNoError) throw Failure(what, status, hardware_.describeStatus(status));
  // The call succeeded but there is no text to return, so the status is -1 rather than a layer
  // error.
  if (size == 0) throw Failure(what, -1);
  std::string text(size, '\0');
  status = hardware_.propertyData(object, address, {}, size, text.data());
  if (status != audio::kNoError) throw Failure(what, status, hardware_.describeStatus(status));
  if (size == 0) throw Failure(what, -1);
  // The second call may report fewer bytes than the first. Cutting to that size drops the unused
  // tail.
  text.resize(size);
  return text;
}

std::vector<AudioObjectID> AudioObject::readObjects(AudioObjectID object,
                                                    FourCharCode selector) const {
  const PropertyAddress address{selector, audio::kScopeGlobal, 0};
  std::uint32_t size = 0;
  AudioStatus status = hardware_.propertyDataSize(object, address, {}, size);
  if (status != audio::kNoError) {
    throw Failure("size of " + describeSelector(selector), status,
                  hardware_.describeStatus(status));
  }
  // The count is rounded down to whole ids. For example, 12 bytes with 4-byte ids gives 3. A list
  // of 0 returns without a second call.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  // The capacity offered is a whole number of ids, so a partial trailing id is never requested.
  size = std::uint32_t(ids.size() * sizeof(AudioObjectID));
  status = hardware_.propertyData(object, address, {}, size, ids.data());
  if (status != audio::kNoError) {
    throw Failure("read " + describeSelector(selector), status, hardware_.describeStatus(status));
  }
  // The list may have shrunk between the two calls. It keeps only the ids actually written.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::vector<std::uint32_t> AudioObject::inputStreams(AudioObjectID device) const {
  const PropertyAddress address{audio::kStreamConfiguration, audio::kScopeInput, 0};
  std::uint32_t size = 0;
  AudioStatus status = hardware_.propertyDataSize(device, address, {}, size);
  if (status != audio::kNoError) {
    throw Failure("size of stream configuration", status, hardware_.describeStatus(status));
  }
  std::vector<std::byte> bytes(size);
  status = hardware_.propertyData(device, address, {}, size, bytes.data());
  if (status != audio::kNoError) {
    throw Failure("read stream configuration", status, hardware_.describeStatus(status));
  }
  bytes.resize(size);
  std::vector<std::uint32_t> channels;
  // A layout that cannot be decoded is reported as -1, because both layer calls succeeded.
  if (!decodeStreamConfiguration(bytes, channels)) {
    throw Failure("read stream configuration", -1);
  }
  return channels;
}

std::uint32_t AudioObject::inputChannelCount(AudioObjectID device) const {
  std::uint32_t total = 0;
  for (std::uint32_t count : inputStreams(device)) total += count;
  return total;
}

bool AudioObject::serviceIsRunning() const {
  try {
    return read(audio::kSystemObject, audio::kServiceIsRunning, audio::kScopeGlobal,
                std::uint32_t{1}) != 0;
  } catch (const Failure&) {
    return true;
  }
}

AudioObjectID AudioObject::processObject(std::int32_t pid) const {
  AudioObjectID process = audio::kUnknownObject;
  std::uint32_t size = sizeof process;
  const AudioStatus status = hardware_.propertyData(
      audio::kSystemObject,
      PropertyAddress{audio::kTranslatePIDToProcessObject, audio::kScopeGlobal, 0},
      std::as_bytes(std::span(&pid, 1)), size, &process);
  if (status != audio::kNoError) {
    throw Failure("find the audio process of " + std::to_string(pid), status,
                  hardware_.describeStatus(status));
  }
  return process;
}

}  // namespace pellora
