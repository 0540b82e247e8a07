#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "recorder/cli/session_clock.h"

namespace pellora::testing {

// Time that moves only when the test says so: `advance` fires every due timer in time order
// (ties in creation order) and moves the wall clock, the uptime and the continuous clock with
// it; `sleep` is a suspend: only the continuous clock moves, and only its timers fire.
class SimulatedSessionClock : public SessionClock {
 public:
  std::chrono::system_clock::time_point now() override { return wallStart + elapsed_; }
  double uptimeSeconds() override {
    return uptimeStart + std::chrono::duration<double>(elapsed_).count();
  }
  double continuousSeconds() override {
    return uptimeStart + std::chrono::duration<double>(elapsed_ + asleep_).count();
  }

  std::unique_ptr<Timer> every(std::chrono::microseconds period,
                               std::function<void()> tick) override {
    return schedule(period, period, std::move(tick));
  }
  std::unique_ptr<Timer> after(std::chrono::microseconds delay,
                               std::function<void()> fire) override {
    return schedule(delay, std::chrono::microseconds(0), std::move(fire));
  }
  std::unique_ptr<Timer> afterContinuous(std::chrono::microseconds delay,
                                         std::function<void()> fire) override {
    return schedule(delay, std::chrono::microseconds(0), std::move(fire), true);
  }

 private:
  // A zero period fires once. A continuous timer is due on the continuous clock.
  std::unique_ptr<Timer> schedule(std::chrono::microseconds first, std::chrono::microseconds period,
                                  std::function<void()> tick, bool continuous = false) {
    auto entry = std::make_shared<Entry>(
        Entry{period, elapsed_ + (continuous ? asleep_ : std::chrono::microseconds(0)) + first,
              std::move(tick), false, continuous});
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
        if (!entry->cancelled && uptimeDue(*entry) <= target &&
            (!due || uptimeDue(*entry) < uptimeDue(*due))) {
          due = entry;
        }
      }
      if (!due) break;
      elapsed_ = uptimeDue(*due);
      due->next += due->period;
      if (due->period.count() == 0) due->cancelled = true;
      auto tick = due->tick;  // the tick may cancel its own timer
      tick();
    }
    std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
    elapsed_ = target;
  }

  // The machine sleeps for `duration`: continuous timers that fall due fire on waking, in
  // time order; the uptime and the wall clock of the simulation stand still.
  void sleep(std::chrono::microseconds duration) {
    asleep_ += duration;
    for (;;) {
      std::shared_ptr<Entry> due;
      for (const auto& entry : entries_) {
        if (!entry->cancelled && entry->continuous && uptimeDue(*entry) <= elapsed_ &&
            (!due || entry->next < due->next)) {
          due = entry;
        }
      }
      if (!due) break;
      due->next += due->period;
      if (due->period.count() == 0) due->cancelled = true;
      auto tick = due->tick;
      tick();
    }
    std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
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
    bool continuous;
  };
  // When the entry falls due on the uptime axis.
  std::chrono::microseconds uptimeDue(const Entry& entry) const {
    return entry.continuous ? entry.next - asleep_ : entry.next;
  }
  std::chrono::microseconds elapsed_{0};
  std::chrono::microseconds asleep_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace pellora::testing
