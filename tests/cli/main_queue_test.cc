#include "recorder/cli/main_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "recorder/cli/session_clock.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, RunsWorkPostedFromAnotherThreadOnTheMainThread) {
  MainQueue::Completion done;
  const auto mainThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread poster([&] {
    MainQueue::post([&] {
      ranOn = std::this_thread::get_id();
      done.finish(3);
    });
  });
  EXPECT_EQ(done.wait(), 3);
  poster.join();
  EXPECT_EQ(ranOn, mainThread);
}

TEST(MainQueue, RepeatingTimerFiresUntilCancelledAndOneShotOnce) {
  MainQueue::Completion done;
  int ticks = 0;
  int once = 0;
  MainQueue::Timer single = MainQueue::after(1ms, [&] { ++once; });
  MainQueue::Timer repeating;
  repeating = MainQueue::every(std::chrono::microseconds(16667), [&] {
    if (++ticks == 3) {
      repeating.cancel();
      // Give a cancelled timer every chance to fire again before finishing.
      MainQueue::post([&] { MainQueue::post([&] { done.finish(0); }); });
    }
  });
  done.wait();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(repeating.active());
}

TEST(MainQueue, CancelledTimerNeverFires) {
  MainQueue::Completion done;
  bool fired = false;
  MainQueue::Timer timer = MainQueue::after(1ms, [&] { fired = true; });
  timer.cancel();
  MainQueue::Timer finish = MainQueue::after(20ms, [&] { done.finish(0); });
  done.wait();
  EXPECT_FALSE(fired);
}

// The system clock's continuous timers (the picker's time-out) run on the main queue like
// the others: once each, never after being dropped.
TEST(MainQueue, ContinuousTimersFireOnceUnlessDropped) {
  SessionClock& clock = SessionClock::system();
  MainQueue::Completion done;
  int fired = 0;
  bool droppedFired = false;
  auto dropped = clock.afterContinuous(1ms, [&] { droppedFired = true; });
  dropped.reset();
  auto once = clock.afterContinuous(2ms, [&] {
    ++fired;
    // Give it every chance to fire again before finishing.
    MainQueue::post([&] { MainQueue::post([&] { done.finish(0); }); });
  });
  done.wait();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(droppedFired);
}

TEST(MainQueue, FinishKeepsTheFirstStatus) {
  MainQueue::Completion done;
  MainQueue::post([&] {
    done.finish(7);
    done.finish(0);
  });
  EXPECT_EQ(done.wait(), 7);
}

}  // namespace
}  // namespace pellora
