#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/cli/output.h"

// The bodies of the record session's lines, and the "warning" record the record and
// watch-screen sessions share.
namespace pellora {

struct StartedMessage {
  static constexpr std::string_view type = "started";
  std::string path;
  int64_t sampleRate = 48000;
  int64_t channels = 2;
  std::string format = "pcm_s16le";
  std::string mic;
  bool systemAudio = false;
  void encode(Json& j) const;
  bool operator==(const StartedMessage&) const = default;
};

struct FirstAudioMessage {
  static constexpr std::string_view type = "firstAudio";
  double clock = 0;  // monotonic seconds of the first input callback
  void encode(Json& j) const;
  bool operator==(const FirstAudioMessage&) const = default;
};

struct LevelsMessage {
  static constexpr std::string_view type = "levels";
  double you = 0;
  double others = 0;
  // Peaks as sent: clamped to 0...1, then rounded half away from zero to 3 decimals.
  static LevelsMessage fromPeaks(float you, float others);
  void encode(Json& j) const;
  bool operator==(const LevelsMessage&) const = default;
};

struct AudioFlowMessage {
  static constexpr std::string_view type = "audioFlow";
  bool flowing = false;
  void encode(Json& j) const;
  bool operator==(const AudioFlowMessage&) const = default;
};

struct SavingMessage {
  static constexpr std::string_view type = "saving";
  bool saving = false;
  int64_t failedWrites = 0;
  void encode(Json& j) const;
  bool operator==(const SavingMessage&) const = default;
};

struct WarningMessage {
  static constexpr std::string_view type = "warning";
  std::string code;
  std::string message;
  std::optional<int64_t> failedWrites;  // omitted when absent
  void encode(Json& j) const;
  bool operator==(const WarningMessage&) const = default;
};

struct StoppedMessage {
  static constexpr std::string_view type = "stopped";
  std::string path;
  int64_t frames = 0;
  double seconds = 0;
  int64_t failedWrites = 0;
  std::string reason;  // a StopReason's text
  void encode(Json& j) const;
  bool operator==(const StoppedMessage&) const = default;
};

}  // namespace pellora
