#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "recorder/capture/unfair_lock.h"

namespace pellora {

// Peak levels and callback count of a running capture. The real-time input callback records
// under a try-lock (a busy lock loses that callback's figures); the main thread takes and
// reads under the same lock, waiting briefly.
class LevelMeter {
 public:
  struct Levels {
    float left = 0;
    float right = 0;
    bool operator==(const Levels&) const = default;
  };

  // Real-time thread. Never waits, never allocates.
  void record(float left, float right, double at) noexcept;

  // Main thread: the peaks since the last take, which resets them to 0.
  Levels take();
  std::uint64_t cycles() const;
  std::optional<double> firstAudioClock() const;

 private:
  mutable UnfairLock lock_;
  float left_ = 0;                         // guarded by lock_
  float right_ = 0;                        // guarded by lock_
  std::uint64_t cycles_ = 0;               // guarded by lock_; wraps
  std::optional<double> firstAudioClock_;  // guarded by lock_
};

}  // namespace pellora
