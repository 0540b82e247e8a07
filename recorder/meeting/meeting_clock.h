#pragma once

#include <chrono>
#include <cstdint>

namespace pellora {

// The monotonic time of the meeting reads: a look's deadline, each bus call's time-out, how
// long read roles are kept, the walker's budget. The back end reads time only through this
// seam, so tests move it themselves (testing::SimulatedMeetingClock) instead of sleeping
// through real deadlines. Main thread.
class MeetingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MeetingClock() = default;
  virtual time_point now() = 0;

  // Nanoseconds of now(), for the walker's budget.
  std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  }

  // The system's steady clock, which does not count suspend.
  static MeetingClock& steady();
};

}  // namespace pellora
