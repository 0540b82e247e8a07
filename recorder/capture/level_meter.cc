#include "recorder/capture/level_meter.h"

namespace pellora {

void LevelMeter::record(float left, float right, double at) noexcept {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // Written as "new > stored" so that a NaN peak keeps the stored value.
  if (left > left_) left_ = left;
  if (right > right_) right_ = right;
  ++cycles_;
  if (!firstAudioClock_) firstAudioClock_ = at;
}

LevelMeter::Levels LevelMeter::take() {
  std::lock_guard guard(lock_);
  const Levels levels{left_, right_};
  left_ = 0;
  right_ = 0;
  return levels;
}

std::uint64_t LevelMeter::cycles() const {
  std::lock_guard guard(lock_);
  return cycles_;
}

std::optional<double> LevelMeter::firstAudioClock() const {
  std::lock_guard guard(lock_);
  return firstAudioClock_;
}

}  // namespace pellora
