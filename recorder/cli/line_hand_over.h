#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pellora {

// How much the stdin reader may have handed to the main queue at once: by default a flooded
// reader holds a few MB.
struct LineHandOverLimits {
  std::size_t lines = 256;
  std::size_t bytes = std::size_t(4) << 20;  // a line alone always goes, whatever its size
};

// The bound on what the stdin reader thread has posted to the main queue and the main thread
// has not yet taken: so many lines, so many bytes of them. At the bound the reader waits, so a
// peer that writes faster than a busy main thread takes lines is held back by the full pipe,
// not by this process's memory. The main thread never waits for the reader: taking a line only
// counts it off under a lock the reader holds for a few instructions at a time (never while it
// waits) and wakes the reader.
class LineHandOver {
 public:
  using Limits = LineHandOverLimits;

  explicit LineHandOver(Limits limits = {}) : limits_(limits) {}
  LineHandOver(const LineHandOver&) = delete;
  LineHandOver& operator=(const LineHandOver&) = delete;

  // Reader thread: waits until a line of `bytes` fits beside those in flight, then counts it
  // in flight. False once abandoned: the line is not to be handed over, nor any after it.
  bool admit(std::size_t bytes);
  // Main thread: a line admitted with `bytes` has been taken off the queue.
  void taken(std::size_t bytes);
  // Main thread: nothing will be taken any more (the session is over); a waiting reader gives
  // up, and every later admit answers false.
  void abandon();

  struct State {
    std::size_t lines = 0;  // in flight
    std::size_t bytes = 0;
    bool readerWaits = false;  // the reader is parked at the bound
  };
  State state() const;

 private:
  bool fits(std::size_t bytes) const;

  const Limits limits_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  State state_;             // guarded by lock_
  bool abandoned_ = false;  // guarded by lock_
};

}  // namespace pellora
