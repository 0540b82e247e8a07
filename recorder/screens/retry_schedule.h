#pragma once

#include <cstdint>
#include <map>
#include <set>

namespace pellora {

// Per-window back-off after a window could not be captured: 2, 4, 8, then 10 s between
// attempts. A value owned by the stream owner; main thread only. Times are monotonic seconds.
struct RetrySchedule {
  struct Entry {
    int32_t failures = 0;  // consecutive failures since the window last succeeded
    double notBefore = 0;  // not to be tried again before this time
    bool operator==(const Entry&) const = default;
  };

  std::map<uint32_t, Entry> entries;

  // Seconds to wait after `failures` consecutive failures (0 counts as 1).
  static double delay(int32_t failures);

  // Records a failure at `now`; true only for the first failure since the window last
  // succeeded, so that callers report it once and stay quiet on later retries.
  bool failed(uint32_t id, double now);
  // True while `now` is before the window's `notBefore`.
  bool isWaiting(uint32_t id, double now) const;
  // The window succeeded: its next failure counts as a first one again.
  void recovered(uint32_t id);
  // Forgets every window not in `ids`.
  void keep(const std::set<uint32_t>& ids);

  bool operator==(const RetrySchedule&) const = default;
};

}  // namespace pellora
