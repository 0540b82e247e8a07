/*
 * Copies PipeWire string dictionaries into a sorted Props map and reads typed values from it. It
 * also classifies media classes, maps channel positions to tap channels, and encodes values as
 * byte vectors for property reads. Every lookup goes through find, which returns a pointer into
 * the map or null, and text, isTrue, number and pidIn build on it.
 */
#include "recorder/capture/pipewire/pipewire_props.h"

#include <spa/utils/json.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace pellora::pipewire {

void assign(Props& props, const spa_dict* dict) {
  // The map is cleared first, so a null dict leaves it empty.
  props.clear();
  if (dict == nullptr) return;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    // Items with a null key or value are skipped, and a repeated key keeps the later value.
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
}

const std::string* find(const Props& props, std::string_view key) {
  const auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

std::string text(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  return value ? *value : std::string();
}

bool isTrue(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  // Only the exact strings "true" and "1" count as true.
  return value && (*value == "true" || *value == "1");
}

std::optional<std::int64_t> number(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(value->c_str(), &end, 10);
  // Trailing text or overflow gives nullopt: "12a" fails, and so does a value past the long long
  // range. Leading whitespace is accepted by strtoll.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return parsed;
}

std::optional<std::int32_t> pidIn(const Props& props, std::string_view key) {
  const auto value = number(props, key);
  // A pid must lie in 1..INT32_MAX, so "0" and "-5" both give nullopt.
  if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::string> nameInJson(const std::string& json) {
  spa_json outer, object;
  spa_json_init(&outer, json.data(), json.size());
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  // Walks key/value pairs, skipping each value that is not "name" with spa_json_next, and returns
  // the first "name" string found.
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char value[1024];
      if (spa_json_get_string(&object, value, sizeof value) <= 0) return std::nullopt;
      return std::string(value);
    }
    const char* skipped;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return std::nullopt;
}

bool isSourceClass(std::string_view mediaClass) {
  // Audio/Duplex counts as both a source and a sink.
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
         mediaClass == "Audio/Duplex";
}
bool isSinkClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}
bool isDeviceClass(std::string_view mediaClass) {
  return isSourceClass(mediaClass) || isSinkClass(mediaClass);
}
bool isAudioStreamClass(std::string_view mediaClass) {
  return mediaClass == "Stream/Output/Audio" || mediaClass == "Stream/Input/Audio";
}

std::vector<int> tapChannelsFor(std::string_view channel) {
  static constexpr std::string_view left[] = {"FL",  "SL",  "RL",  "FLC", "TFL", "TRL",
                                              "TSL", "FLW", "FLH", "RLC", "BLC", "LLFE"};
  static constexpr std::string_view right[] = {"FR",  "SR",  "RR",  "FRC", "TFR", "TRR",
                                               "TSR", "FRW", "FRH", "RRC", "BRC", "RLFE"};
  // For example, "FL" gives {0}, "FR" gives {1}, and "FC" or "MONO" gives {0, 1}.
  if (std::find(std::begin(left), std::end(left), channel) != std::end(left)) return {0};
  if (std::find(std::begin(right), std::end(right), channel) != std::end(right)) return {1};
  return {0, 1};
}

std::vector<std::byte> bytesOf(const std::string& text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

std::vector<std::byte> bytesOf(const std::vector<AudioObjectID>& ids) {
  std::vector<std::byte> bytes(ids.size() * sizeof(AudioObjectID));
  // The copy is skipped when the vector is empty, because data() may then be null.
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
  return bytes;
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5 ns give 2000000005.
  return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

}  // namespace pellora::pipewire
