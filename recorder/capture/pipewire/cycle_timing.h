#pragma once

// The bookkeeping of the filter's process callback that needs no PipeWire: which frames of
// the graph's clock passed without a cycle for us, and how the stopping side waits for
// callbacks in flight. Kept apart so that it can be tested against simulated clocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace pellora::pipewire {

// Follows the graph clock from cycle to cycle (process-callback thread only; no allocation,
// no locks). A cycle starts where the previous one ended unless the server skipped cycles
// under load; the frames in between are owed as silence so the file keeps step with the
// clock. Positions are only comparable on one clock: when the graph changes driver (a device
// change) `clock.id` changes and the new driver counts from a position of its own, so the
// first cycle on it starts afresh instead of owing the jump.
class SkippedCycles {
 public:
  // The frames skipped before this cycle: 0 for the first cycle after `reset`, on a new
  // clock, or when the clock did not move forward past where the last cycle ended.
  std::uint64_t observe(std::uint32_t clockID, std::uint64_t position,
                        std::uint64_t duration) noexcept {
    const bool sameClock = knows_ && clockID == clockID_;
    const std::uint64_t skipped = sameClock && position > next_ ? position - next_ : 0;
    clockID_ = clockID;
    next_ = position + duration;
    knows_ = true;
    return skipped;
  }
  // Forgets the clock; the owner calls it only while no process callback runs.
  void reset() noexcept { knows_ = false; }

 private:
  std::uint64_t next_ = 0;  // where the clock should stand at the next cycle
  std::uint32_t clockID_ = 0;
  bool knows_ = false;
};

// Monotonic time for waits, injectable: real time in the program, simulated in tests.
struct WaitClock {
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  static WaitClock steady();
};

// Waits until `inFlight` reads 0 or `limit` passed on `clock`, polling every `poll`. True
// when no callback runs; false when one was still in flight at the limit (it may still use
// everything it touches, so its owner must keep that alive). Sequentially consistent loads,
// pairing with the callback's increment before it reads its `running` flag.
bool waitForNoCallbacks(const std::atomic<int>& inFlight, std::chrono::nanoseconds limit,
                        const WaitClock& clock,
                        std::chrono::nanoseconds poll = std::chrono::microseconds(200));

}  // namespace pellora::pipewire
