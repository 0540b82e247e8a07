#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "recorder/meeting/meeting_app.h"
#include "recorder/meeting/meeting_reading.h"

namespace pellora {

// Turns each reading of a watch into output lines only on change: a new participant list, or
// a single warning after three unrecognised readings in a row. Main thread only.
class MeetingWatchDiff {
 public:
  struct Participants {
    std::vector<MeetingPerson> people;
    bool operator==(const Participants&) const = default;
  };
  struct UnknownUI {
    UnknownUIReason reason = UnknownUIReason::notBuilt;
    bool operator==(const UnknownUI&) const = default;
  };
  using Line = std::variant<Participants, UnknownUI>;

  static constexpr std::int64_t warnAfterUnknownInARow = 3;

  // Zero or one line.
  std::vector<Line> lines(const MeetingReading& reading);

  const std::vector<MeetingPerson>& people() const { return people_; }
  std::int64_t unknownInARow() const { return unknownInARow_; }
  bool hasWarned() const { return hasWarned_; }

 private:
  std::vector<MeetingPerson> people_;  // the list last reported, already limited
  std::int64_t unknownInARow_ = 0;
  bool hasWarned_ = false;  // never cleared: one warning per watch
};

}  // namespace pellora
