/*
 * Tests the per-callback level meter and the watch that turns a growing callback count into stall
 * and recovery reports.
 */
#include "recorder/capture/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "recorder/capture/audio_flow_watch.h"

namespace pellora {
namespace {

TEST(LevelMeterTest, TakeReturnsPeaksSinceTheLastTake) {
  LevelMeter meter;
  meter.record(0.2f, 0.1f, 5.0);
  meter.record(0.7f, 0.05f, 5.1);
  meter.record(0.4f, NAN, 5.2);  // a NaN peak keeps what was there
  // Each channel keeps its largest peak since the last take, and take starts both at zero again;
  // the NaN call still counts as one of the three cycles.
  EXPECT_EQ(meter.take(), (LevelMeter::Levels{0.7f, 0.1f}));
  EXPECT_EQ(meter.take(), (LevelMeter::Levels{0, 0}));
  EXPECT_EQ(meter.cycles(), 3u);
}

TEST(LevelMeterTest, FirstCallbackSetsFirstAudioEvenWhenSilent) {
  LevelMeter meter;
  EXPECT_EQ(meter.firstAudioClock(), std::nullopt);
  meter.record(0, 0, 12.5);
  meter.record(0.9f, 0.9f, 13.0);
  EXPECT_EQ(meter.firstAudioClock(), 12.5);
}

TEST(AudioFlowWatchTest, ReportsEachStallAndRecoveryOnce) {
  struct Observation {
    std::uint64_t cycles;
    double at;
    std::optional<bool> said;
  };
  const Observation observations[] = {
      {0, 102.9, std::nullopt},  // started at 100: not yet stalled
      {0, 103.0, false},         // never started: stalled after 3 s
      {0, 104.0, std::nullopt}, {5, 104.5, true},  {9, 105.0, std::nullopt},
      {9, 107.9, std::nullopt}, {9, 108.0, false}, {9, 120.0, std::nullopt},
      {10, 120.5, true},
  };
  // A stall is said once, as false, 3 s after the count last changed: the start at 100 reaches it
  // at 103.0, the change to 9 at 105.0 reaches it at 108.0. The first new count after a stall says
  // true, and every other observation says nothing.
  AudioFlowWatch watch(100.0);
  for (const Observation& o : observations) {
    SCOPED_TRACE(o.at);
    EXPECT_EQ(watch.observe(o.cycles, o.at), o.said);
  }
}

}  // namespace
}  // namespace pellora
