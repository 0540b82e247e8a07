/*
 * Turns the quiet time since the last printing poll into the next delay.
 */
#include "recorder/meeting/meeting_poll_pacer.h"

#include <algorithm>

namespace pellora {

std::int64_t MeetingPollPacer::nextDelayMs(bool printedLines, std::int64_t nowMs) {
  std::int64_t quietMs = 0;
  if (printedLines || !lastChangeMs_) {
    lastChangeMs_ = nowMs;
  } else {
    quietMs = nowMs - *lastChangeMs_;
  }
  // Quiet 10000 ms with interval 3000 gives 10000; quiet 4000 gives 3000.
  return quietMs >= quietBeforeIdleMs ? std::max(intervalMs_, idleIntervalMs) : intervalMs_;
}

}  // namespace pellora
