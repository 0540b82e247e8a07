#pragma once

#include <cstdint>

namespace pellora {

// Seconds on the monotonic clock (CLOCK_MONOTONIC: stops during suspend), the time base of
// every protocol time and of the hardware layer's host time.
namespace MonotonicClock {

std::uint64_t nanoseconds() noexcept;

inline double seconds(std::uint64_t nanoseconds) noexcept { return double(nanoseconds) / 1e9; }
inline double seconds() noexcept { return seconds(nanoseconds()); }

}  // namespace MonotonicClock
}  // namespace pellora
