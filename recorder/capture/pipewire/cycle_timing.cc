/*
 * Supplies the real-time WaitClock built on steady_clock and sleep_for, and polls an in-flight
 * counter until it reads zero or the deadline on the given clock passes.
 */
#include "recorder/capture/pipewire/cycle_timing.h"

#include <algorithm>
#include <thread>

namespace pellora::pipewire {

WaitClock WaitClock::steady() {
  return {[] { return std::chrono::steady_clock::now().time_since_epoch(); },
          [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }};
}

bool waitForNoCallbacks(const std::atomic<int>& inFlight, std::chrono::nanoseconds limit,
                        const WaitClock& clock, std::chrono::nanoseconds poll) {
  const std::chrono::nanoseconds deadline = clock.now() + limit;
  while (inFlight.load() != 0) {
    const std::chrono::nanoseconds now = clock.now();
    if (now >= deadline) return false;
    // The sleep is capped at the time left, so the last sleep ends near the deadline rather than a
    // whole poll past it.
    clock.sleep(std::min(poll, deadline - now));
  }
  return true;
}

}  // namespace pellora::pipewire
