/*
 * Counts the lines in flight between a reader thread that admits them and a main thread that takes
 * them, under one mutex and condition variable; only admit ever waits.
 */
#include "recorder/cli/line_hand_over.h"

namespace pellora {

bool LineHandOver::fits(std::size_t bytes) const {
  // With nothing in flight any line fits, so a single line larger than limits_.bytes still passes
  // instead of waiting forever.
  if (state_.lines == 0) return true;
  return state_.lines < limits_.lines && state_.bytes + bytes <= limits_.bytes;
}

bool LineHandOver::admit(std::size_t bytes) {
  std::unique_lock guard(lock_);
  if (!abandoned_ && !fits(bytes)) {
    state_.readerWaits = true;
    // The predicate is checked again on every wake, so a taken line that frees too little room
    // leaves the reader waiting.
    room_.wait(guard, [&] { return abandoned_ || fits(bytes); });
    state_.readerWaits = false;
  }
  if (abandoned_) return false;
  ++state_.lines;
  state_.bytes += bytes;
  return true;
}

void LineHandOver::taken(std::size_t bytes) {
  {
    const std::lock_guard guard(lock_);
    --state_.lines;
    state_.bytes -= bytes;
  }
  room_.notify_one();
}

void LineHandOver::abandon() {
  {
    const std::lock_guard guard(lock_);
    abandoned_ = true;
  }
  room_.notify_one();
}

LineHandOver::State LineHandOver::state() const {
  const std::lock_guard guard(lock_);
  return state_;
}

}  // namespace pellora
