/*
 * Packs and unpacks the stream configuration property, and puts audio selectors and statuses into
 * words for people.
 */
#include "recorder/capture/audio_hardware.h"

#include <glib.h>

#include <cstring>

#include "recorder/capture/wav_file.h"

namespace pellora {

// Native-order words, count first: {2, 1} becomes 12 bytes holding 2, 2, 1.
std::vector<std::byte> encodeStreamConfiguration(std::span<const std::uint32_t> channels) {
  std::vector<std::byte> bytes((channels.size() + 1) * sizeof(std::uint32_t));
  const auto count = static_cast<std::uint32_t>(channels.size());
  std::memcpy(bytes.data(), &count, sizeof count);
  // Skipped when empty, since an empty span's data pointer may be null.
  if (!channels.empty()) {
    std::memcpy(bytes.data() + sizeof count, channels.data(), channels.size_bytes());
  }
  return bytes;
}

// False when fewer than 4 bytes or too few words for the count, leaving `channels` untouched;
// trailing extra bytes are ignored.
bool decodeStreamConfiguration(std::span<const std::byte> bytes,
                               std::vector<std::uint32_t>& channels) {
  std::uint32_t count = 0;
  if (bytes.size() < sizeof count) return false;
  std::memcpy(&count, bytes.data(), sizeof count);
  // Dividing the bytes instead of multiplying the count avoids overflow from a huge count. For 12
  // bytes with a count of 3, 8 / 4 = 2 < 3, so the input is rejected.
  if ((bytes.size() - sizeof count) / sizeof(std::uint32_t) < count) return false;
  channels.resize(count);
  if (count > 0) {
    std::memcpy(channels.data(), bytes.data() + sizeof count, count * sizeof(std::uint32_t));
  }
  return true;
}

std::string describeSelector(FourCharCode selector) {
  switch (selector) {
    case audio::kDevices:
      return "the device list";
    case audio::kDefaultInputDevice:
      return "the default input device";
    case audio::kDefaultOutputDevice:
      return "the default output device";
    case audio::kProcessObjects:
      return "the list of programs using audio";
    case audio::kTranslatePIDToProcessObject:
      return "the audio of a process";
    case audio::kServiceIsRunning:
      return "the state of the audio service";
    case audio::kNominalSampleRate:
      return "the sample rate";
    case audio::kStreamConfiguration:
      return "the stream configuration";
    case audio::kDeviceUID:
      return "the device's uid";
    case audio::kObjectName:
      return "the name";
    case audio::kDeviceIsAlive:
      return "whether the device is alive";
    case audio::kProcessPID:
      return "the process id";
    case audio::kProcessIsRunningInput:
      return "whether the process records";
    case audio::kProcessBundleID:
      return "the application id";
    default:
      return "an audio property";
  }
}

// -1 is matched before the errno fallback, so it never reads as errno 1's text.
std::string describeAudioStatus(AudioStatus status) {
  switch (status) {
    case audio::kNoError:
      return "no error";
    case -1:
      return "no usable answer";
    case audio::kBadObject:
      return "the audio device went away";
    case audio::kUnknownProperty:
      return "the audio device has no such property";
    case audio::kBadPropertySize:
      return "the property has another size";
    case audio::kIllegalOperation:
      return "the audio system refused it";
    case audio::kUnspecifiedError:
      return "the audio system failed";
    case audio::kRingFull:
      return "the audio buffer was full";
    // The file layer's own codes (errno values it folds into these three).
    case WavFile::diskFull:
      return "the disk is full";
    case WavFile::ioError:
      return "an input/output error";
    case WavFile::positionError:
      return "the file position could not be set";
    default:
      break;
  }
  // Any other negative status is a negated errno; a positive one that is not known is shown as its
  // number.
  if (status < 0) return g_strerror(-status);
  return "status " + std::to_string(status);
}

}  // namespace pellora
