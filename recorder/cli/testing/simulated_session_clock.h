#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "recorder/cli/session_clock.h"

namespace pellora::testing {

// Time that moves only when the test says so: `advance` fires every due timer in time order
// (ties in creation order) and moves the wall clock and the uptime with it.
class SimulatedSessionClock : public SessionClock {
 public:
  std::chrono::system_clock::time_point now() override { return wallStart + elapsed_; }
  double uptimeSeconds() override {
    return uptimeStart + std::chrono::duration<double>(elapsed_).count();
  }

  std::unique_ptr<Timer> every(std::chrono::microseconds period,
                               std::function<void()> tick) override {
    return schedule(period, period, std::move(tick));
  }
  std::unique_ptr<Timer> after(std::chrono::microseconds delay,
                               std::function<void()> fire) override {
    return schedule(delay, std::chrono::microseconds(0), std::move(fire));
  }
  // Simulated time has no suspend: both clocks move together.
  std::unique_ptr<Timer> afterContinuous(std::chrono::microseconds delay,
                                         std::function<void()> fire) override {
    return after(delay, std::move(fire));
  }

 private:
  // A zero period fires once.
  std::unique_ptr<Timer> schedule(std::chrono::microseconds first, std::chrono::microseconds period,
                                  std::function<void()> tick) {
    auto entry = std::make_shared<Entry>(Entry{period, elapsed_ + first, std::move(tick), false});
    entries_.push_back(entry);
    struct Handle : Timer {
      std::shared_ptr<Entry> entry;
      ~Handle() override { entry->cancelled = true; }
    };
    auto handle = std::make_unique<Handle>();
    handle->entry = entry;
    return handle;
  }

 public:
  void advance(std::chrono::microseconds duration) {
    const auto target = elapsed_ + duration;
    for (;;) {
      std::shared_ptr<Entry> due;
      for (const auto& entry : entries_) {
        if (!entry->cancelled && entry->next <= target && (!due || entry->next < due->next)) {
          due = entry;
        }
      }
      if (!due) break;
      elapsed_ = due->next;
      due->next += due->period;
      if (due->period.count() == 0) due->cancelled = true;
      auto tick = due->tick;  // the tick may cancel its own timer
      tick();
    }
    std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
    elapsed_ = target;
  }

  std::size_t activeTimers() const {
    return std::count_if(entries_.begin(), entries_.end(),
                         [](const auto& entry) { return !entry->cancelled; });
  }

  std::chrono::system_clock::time_point wallStart =
      std::chrono::system_clock::time_point(std::chrono::hours(480000));
  double uptimeStart = 1000;

 private:
  struct Entry {
    std::chrono::microseconds period;
    std::chrono::microseconds next;
    std::function<void()> tick;
    bool cancelled;
  };
  std::chrono::microseconds elapsed_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace pellora::testing
