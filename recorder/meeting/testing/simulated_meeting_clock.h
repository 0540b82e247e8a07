#pragma once

#include <algorithm>
#include <chrono>

#include "recorder/meeting/meeting_clock.h"

namespace pellora::testing {

// Time that moves only when the test, or a fake that stands for a wait, says so.
class SimulatedMeetingClock : public MeetingClock {
 public:
  time_point now() override { return now_; }

  void advance(duration step) { now_ += step; }
  // Moves to `until` unless that is past; never back.
  void advanceTo(time_point until) { now_ = std::max(now_, until); }

 private:
  // Far from the epoch, like an uptime: nothing computes a time before it.
  time_point now_{std::chrono::hours(1000)};
};

}  // namespace pellora::testing
