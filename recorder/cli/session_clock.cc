#include "recorder/cli/session_clock.h"

#include "recorder/capture/monotonic_clock.h"
#include "recorder/cli/main_queue.h"

namespace pellora {

namespace {

struct QueueTimer : SessionClock::Timer {
  MainQueue::Timer timer;
};

class SystemSessionClock : public SessionClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  double uptimeSeconds() override { return MonotonicClock::seconds(); }
  std::unique_ptr<Timer> every(std::chrono::microseconds period,
                               std::function<void()> tick) override {
    auto timer = std::make_unique<QueueTimer>();
    timer->timer = MainQueue::every(period, std::move(tick));
    return timer;
  }
  std::unique_ptr<Timer> after(std::chrono::microseconds delay,
                               std::function<void()> fire) override {
    auto timer = std::make_unique<QueueTimer>();
    timer->timer = MainQueue::after(delay, std::move(fire));
    return timer;
  }
};

}  // namespace

SessionClock& SessionClock::system() {
  static SystemSessionClock clock;
  return clock;
}

}  // namespace pellora
