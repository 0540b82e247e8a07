// The filter callback's bookkeeping: frames of the graph clock owed as silence, and the
// bounded wait for callbacks in flight, on simulated clocks.
#include "recorder/capture/pipewire/cycle_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::pipewire {
namespace {

using namespace std::chrono_literals;

// One callback's graph clock id, its position and duration in frames, and the frames the observer
// should report as owed for it.
struct Cycle {
  std::uint32_t clock;
  std::uint64_t position;
  std::uint64_t duration;
  std::uint64_t skipped;  // expected
};

TEST(SkippedCyclesTest, OwesOnlyTheFramesOneClockPassedWithoutACycle) {
  const struct {
    const char* name;
    std::vector<Cycle> cycles;
  } cases[] = {
      {"back to back", {{40, 1000, 256, 0}, {40, 1256, 256, 0}, {40, 1512, 256, 0}}},
      {"two skipped cycles", {{40, 1000, 256, 0}, {40, 1768, 256, 512}, {40, 2024, 256, 0}}},
      {"the clock went back", {{40, 5000, 256, 0}, {40, 1000, 256, 0}, {40, 1512, 256, 256}}},
      // A device change: the new driver's clock stands anywhere, ahead or behind.
      {"new driver ahead", {{40, 1000, 256, 0}, {57, 9'000'000, 256, 0}, {57, 9'000'256, 256, 0}}},
      {"new driver behind", {{40, 9'000'000, 256, 0}, {57, 1000, 1024, 0}, {57, 2024, 1024, 0}}},
      {"skips on the new driver count",
       {{40, 1000, 256, 0}, {57, 500'000, 1024, 0}, {57, 503'072, 1024, 2048}}},
      {"back to the first driver", {{40, 1000, 256, 0}, {57, 80, 256, 0}, {40, 99'999, 256, 0}}},
  };
  // Each case starts a fresh observer, so its first cycle owes 0. Worked: after position 1000 with
  // duration 256 the next cycle is due at 1256, so one at 1768 owes 1768 - 1256 = 512. A position
  // behind the due one, or any change of clock id, owes 0 and becomes the new base; the last case
  // shows that going back to clock 40 does not recall where it stood before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkippedCycles skips;
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      const Cycle& cycle = c.cycles[i];
      EXPECT_EQ(skips.observe(cycle.clock, cycle.position, cycle.duration), cycle.skipped)
          << "cycle " << i;
    }
  }
}

TEST(SkippedCyclesTest, AResetForgetsWhereTheClockStood) {
  SkippedCycles skips;
  EXPECT_EQ(skips.observe(40, 1000, 256), 0u);
  // After the reset the cycle at 48000 owes nothing, and the one at 48512 is measured from 48000 +
  // 256 = 48256, giving 256.
  skips.reset();
  EXPECT_EQ(skips.observe(40, 48'000, 256), 0u);
  EXPECT_EQ(skips.observe(40, 48'512, 256), 256u);
}

// Simulated monotonic time: only sleeping moves it.
struct SimulatedWait {
  std::chrono::nanoseconds now{5s};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> onSleep;

  // The clock is two callbacks: one reads now, the other records the pause, advances now by it and
  // then runs onSleep, so a test can change state between polls.
  WaitClock clock() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds pause) {
              sleeps.push_back(pause);
              now += pause;
              if (onSleep) onSleep();
            }};
  }
};

TEST(WaitForNoCallbacksTest, GivesUpAtTheLimitWhileACallbackIsInFlight) {
  std::atomic<int> inFlight{1};
  SimulatedWait time;
  EXPECT_FALSE(waitForNoCallbacks(inFlight, 1s, time.clock(), 300ms));
  EXPECT_EQ(time.now, 6s) << "waited exactly up to the limit";
  // Polling every 300 ms, three full pauses reach 5.9 s and the fourth is cut to the 100 ms left
  // before the 1 s limit.
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::nanoseconds>{300ms, 300ms, 300ms, 100ms}));
}

TEST(WaitForNoCallbacksTest, ReturnsOnceTheLastCallbackLeft) {
  std::atomic<int> inFlight{2};
  SimulatedWait time;
  time.onSleep = [&] { inFlight.fetch_sub(1); };
  EXPECT_TRUE(waitForNoCallbacks(inFlight, 1s, time.clock(), 300ms));
  EXPECT_EQ(time.sleeps.size(), 2u);

  SimulatedWait idle;
  // The first wait already brought inFlight to zero, so this call returns true before sleeping
  // even once.
  EXPECT_TRUE(waitForNoCallbacks(inFlight, 1s, idle.clock()));
  EXPECT_TRUE(idle.sleeps.empty()) << "nothing in flight: no wait at all";
}

}  // namespace
}  // namespace pellora::pipewire
