#include "recorder/cli/session_clock.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "recorder/capture/monotonic_clock.h"
#include "recorder/cli/main_queue.h"
#include "recorder/common/glib_ptr.h"
#include "recorder/common/unique_fd.h"

namespace pellora {

namespace {

struct QueueTimer : SessionClock::Timer {
  MainQueue::Timer timer;
};

// GLib's timers follow CLOCK_MONOTONIC, which stops while the machine sleeps; this one is a
// timerfd on CLOCK_BOOTTIME watched by a source on the main context. The source goes before
// the descriptor it polls.
struct ContinuousTimer : SessionClock::Timer {
  UniqueFd fd;
  GSourcePtr source;
};

using Work = std::function<void()>;

gboolean fireContinuous(gint fd, GIOCondition, gpointer data) {
  uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t got = read(fd, &expirations, sizeof expirations);
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

class SystemSessionClock : public SessionClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  double uptimeSeconds() override { return MonotonicClock::seconds(); }
  double continuousSeconds() override {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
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
  std::unique_ptr<Timer> afterContinuous(std::chrono::microseconds delay,
                                         std::function<void()> fire) override {
    auto timer = std::make_unique<ContinuousTimer>();
    timer->fd.reset(timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    // A zero time disarms a timerfd, so the shortest wait is one nanosecond.
    const int64_t ns = std::max<int64_t>(1, delay.count() * 1000);
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (!timer->fd || timerfd_settime(timer->fd.get(), 0, &due, nullptr) != 0) {
      // Out of descriptors: the monotonic clock is late after a suspend, never silent.
      return after(delay, std::move(fire));
    }
    GSource* source = g_unix_fd_source_new(timer->fd.get(), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(fireContinuous), new Work(std::move(fire)),
                          deleteWork);
    g_source_attach(source, nullptr);
    timer->source.reset(source);
    return timer;
  }
};

}  // namespace

SessionClock& SessionClock::system() {
  static SystemSessionClock clock;
  return clock;
}

}  // namespace pellora
