#pragma once

// Reading PipeWire's string dictionaries and the few encodings this back end decodes.

#include <spa/utils/dict.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/capture/audio_hardware.h"

namespace pellora::pipewire {

using Props = std::map<std::string, std::string, std::less<>>;

void assign(Props& props, const spa_dict* dict);
const std::string* find(const Props& props, std::string_view key);
std::string text(const Props& props, std::string_view key);
bool isTrue(const Props& props, std::string_view key);
std::optional<std::int64_t> number(const Props& props, std::string_view key);
std::optional<std::int32_t> pidIn(const Props& props, std::string_view key);
// The "name" member of a default-device metadata value such as {"name":"speakers"}.
std::optional<std::string> nameInJson(const std::string& json);

bool isSourceClass(std::string_view mediaClass);
bool isSinkClass(std::string_view mediaClass);
bool isDeviceClass(std::string_view mediaClass);
bool isAudioStreamClass(std::string_view mediaClass);

// Which tap channels (0 = left, 1 = right) a playback port feeds; MONO, centre and
// everything without a side feed both.
std::vector<int> tapChannelsFor(std::string_view channel);

template <class T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}
std::vector<std::byte> bytesOf(const std::string& text);
std::vector<std::byte> bytesOf(const std::vector<AudioObjectID>& ids);

std::uint64_t monotonicNanoseconds();

}  // namespace pellora::pipewire
