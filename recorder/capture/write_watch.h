#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// Judges once a second, from the refused-write tally, whether audio still reaches the file.
// A plain value owned by the record session; main thread.
class WriteWatch {
 public:
  static constexpr int failingSeconds = 5;
  static constexpr int reportEverySeconds = 60;

  struct Report {
    enum class Kind { failing, notSaving, stillFailing, saving };
    Kind kind;
    std::int64_t failedWrites = 0;
    AudioStatus status = 0;  // failing only

    static Report failing(AudioStatus status, std::int64_t failedWrites) {
      return {Kind::failing, failedWrites, status};
    }
    static Report notSaving(std::int64_t failedWrites) { return {Kind::notSaving, failedWrites}; }
    static Report stillFailing(std::int64_t failedWrites) {
      return {Kind::stillFailing, failedWrites};
    }
    static Report saving(std::int64_t failedWrites) { return {Kind::saving, failedWrites}; }

    bool operator==(const Report&) const = default;
  };

  std::optional<Report> observe(std::int64_t failedWrites, AudioStatus lastStatus);

  // Names the kind of refusal behind `status` for people.
  static std::string kind(AudioStatus status);

  bool operator==(const WriteWatch&) const = default;

 private:
  enum class State { clean, failing, notSaving };
  State state_ = State::clean;
  int count_ = 0;  // failing: seconds of growth; notSaving: observations since the last report
  std::int64_t lastFailedWrites_ = 0;
  std::optional<int> secondsSinceWarning_;
};

}  // namespace pellora
