/*
 * Per-window back-off keyed by window id: failed bumps a saturating failure count and sets the
 * earliest retry time from delay, isWaiting compares against it, and recovered or keep drop
 * entries so counting starts over.
 */
#include "recorder/screens/retry_schedule.h"

#include <limits>

namespace pellora {

double RetrySchedule::delay(int32_t failures) {
  if (failures <= 1) return 2;
  if (failures == 2) return 4;
  if (failures == 3) return 8;
  return 10;
}

bool RetrySchedule::failed(uint32_t id, double now) {
  Entry& entry = entries[id];
  const int32_t before = entry.failures;
  // Saturates rather than overflowing.
  if (entry.failures < std::numeric_limits<int32_t>::max()) ++entry.failures;
  entry.notBefore = now + delay(entry.failures);
  return before == 0;
}

bool RetrySchedule::isWaiting(uint32_t id, double now) const {
  const auto found = entries.find(id);
  return found != entries.end() && now < found->second.notBefore;
}

void RetrySchedule::recovered(uint32_t id) { entries.erase(id); }

void RetrySchedule::keep(const std::set<uint32_t>& ids) {
  std::erase_if(entries, [&](const auto& entry) { return !ids.contains(entry.first); });
}

}  // namespace pellora
