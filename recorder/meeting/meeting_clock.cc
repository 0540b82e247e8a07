/*
 * Backs MeetingClock::steady() with one lazily created static instance that reads
 * std::chrono::steady_clock and is shared by every caller.
 */
#include "recorder/meeting/meeting_clock.h"

namespace pellora {

namespace {

class SteadyMeetingClock final : public MeetingClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

MeetingClock& MeetingClock::steady() {
  static SteadyMeetingClock clock;
  return clock;
}

}  // namespace pellora
