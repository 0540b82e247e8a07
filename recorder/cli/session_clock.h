#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace pellora {

// The clocks and timers of a session: the wall clock (only the record session's time limit
// reads it), monotonic uptime seconds, continuous seconds, and one-shot or repeating timers on the
// main queue (monotonic, or for long waits that must count suspend, continuous). Every session
// takes one, so tests drive time with a simulated clock instead of sleeping. Main thread.
class SessionClock {
 public:
  // Destroying a timer cancels it; a cancelled timer never fires again.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~SessionClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual double uptimeSeconds() = 0;
  // Seconds on the continuous clock, which keeps counting while the machine sleeps.
  virtual double continuousSeconds() = 0;
  // Fires every `period`, first one period from now.
  virtual std::unique_ptr<Timer> every(std::chrono::microseconds period,
                                       std::function<void()> tick) = 0;
  // Fires once, `delay` from now.
  virtual std::unique_ptr<Timer> after(std::chrono::microseconds delay,
                                       std::function<void()> fire) = 0;
  // Fires once, `delay` from now on the continuous clock, which keeps counting while the
  // machine sleeps: a time-out that ran out in suspend fires on waking.
  virtual std::unique_ptr<Timer> afterContinuous(std::chrono::microseconds delay,
                                                 std::function<void()> fire) = 0;

  // The system's clocks and the main queue's timers.
  static SessionClock& system();
};

}  // namespace pellora
