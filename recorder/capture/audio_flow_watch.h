#pragma once

#include <cstdint>
#include <optional>

namespace pellora {

// Turns the meter's callback count into "audio started flowing" / "audio stalled"
// transitions, each reported once. A plain value, main thread.
class AudioFlowWatch {
 public:
  static constexpr double stallSeconds = 3;

  enum class Said { nothing, flowing, stalled };

  explicit AudioFlowWatch(double startedAt) : lastChange_(startedAt) {}

  // true = flowing, false = stalled, nothing = no news. `now` in monotonic seconds.
  std::optional<bool> observe(std::uint64_t cycles, double now);

  // The audio stopped for a known reason (its service went away) after `cycles` callbacks:
  // stalled at once, and flowing again only once cycles come after those. True when that is
  // news to report.
  bool interrupt(std::uint64_t cycles, double now);

  Said said() const { return said_; }

  bool operator==(const AudioFlowWatch&) const = default;

 private:
  Said said_ = Said::nothing;
  std::uint64_t lastCycles_ = 0;
  double lastChange_;
};

}  // namespace pellora
