#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "recorder/common/glib_ptr.h"

namespace pellora {

// The main queue: GLib's default main context, run on the main thread. Every session,
// timer, signal and listener is dispatched here, so session state needs no locks.
namespace MainQueue {

// Runs `work` on the main thread soon after. Safe to call from any thread, including
// threads that must not wait (the hand-off allocates, so not from the real-time thread).
void post(std::function<void()> work);

// A timer on the main queue. Destroying the handle (or calling cancel) removes the source;
// a cancelled timer never fires again, even if it was due.
class Timer {
 public:
  Timer() = default;

  void cancel() { source_.reset(); }
  bool active() const { return source_ != nullptr; }

 private:
  friend Timer after(std::chrono::microseconds, std::function<void()>);
  friend Timer every(std::chrono::microseconds, std::function<void()>);
  explicit Timer(GSource* source) : source_(source) {}
  GSourcePtr source_;
};

// Fires once, `delay` from now. Main thread only.
[[nodiscard]] Timer after(std::chrono::microseconds delay, std::function<void()> work);

// Fires every `period`, first one period from now, on a fixed schedule (a late tick does not
// shift the later ones). Microsecond precision: 1/60 s stays 16 667 us. Main thread only.
[[nodiscard]] Timer every(std::chrono::microseconds period, std::function<void()> work);

// Runs the main queue until `finish` is called with a status, then returns that status.
// Main thread only; not reentrant.
class Completion {
 public:
  Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  int wait();
  // Resumes `wait`; only the first call counts.
  void finish(int status);
  bool finished() const { return finished_; }

 private:
  GMainLoopPtr loop_;
  bool finished_ = false;
  int status_ = 0;
};

}  // namespace MainQueue
}  // namespace pellora
