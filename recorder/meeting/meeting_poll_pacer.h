#pragma once

#include <cstdint>
#include <optional>

namespace pellora {

// Chooses the delay until the next poll of a watch: the requested interval while things
// change, the slower idle interval once nothing was printed for quietBeforeIdleMs. An
// interval already slower than idle is never shortened. Main thread only.
class MeetingPollPacer {
 public:
  static constexpr std::int64_t defaultIntervalMs = 3000;
  static constexpr std::int64_t idleIntervalMs = 10000;
  static constexpr std::int64_t quietBeforeIdleMs = 10000;

  explicit MeetingPollPacer(std::int64_t intervalMs = defaultIntervalMs)
      : intervalMs_(intervalMs) {}

  // `nowMs` is the poll's elapsed time since the watch started.
  std::int64_t nextDelayMs(bool printedLines, std::int64_t nowMs);

  std::int64_t intervalMs() const { return intervalMs_; }
  // The elapsed time of the last poll that printed, or of the first poll.
  std::optional<std::int64_t> lastChangeMs() const { return lastChangeMs_; }

 private:
  std::int64_t intervalMs_;
  std::optional<std::int64_t> lastChangeMs_;
};

}  // namespace pellora
