/*
 * Reads CLOCK_MONOTONIC and folds its seconds and nanoseconds into one count of nanoseconds.
 */
#include "recorder/capture/monotonic_clock.h"

#include <time.h>

namespace pellora::MonotonicClock {

std::uint64_t nanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

}  // namespace pellora::MonotonicClock
