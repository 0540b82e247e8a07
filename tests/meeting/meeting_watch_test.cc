/*
 * Checks `MeetingWatchDiff`, which turns each reading into the lines to print, and
 * `MeetingPollPacer`, which picks the delay before the next poll. The diff keeps state across
 * calls: the run of unknown readings, whether it has warned, and the last participant set it
 * reported. The pacer keeps the time of the last change and returns the base interval until ten
 * quiet seconds have passed.
 */
#include <gtest/gtest.h>

#include "recorder/meeting/meeting_poll_pacer.h"
#include "recorder/meeting/meeting_watch_diff.h"

namespace pellora {
namespace {

using Line = MeetingWatchDiff::Line;
using Participants = MeetingWatchDiff::Participants;

// Shared unknown reading. It differs from the warning step's reason, so the test can show that the
// warning carries the reason of the reading that completes the run.
const MeetingReading kUnknown = MeetingReading::unknownUI(UnknownUIReason::notBuilt);

// Both noMeeting and a found list reset the run. The run then reaches three again at the end, yet
// `hasWarned` stays true and no second warning is printed.
TEST(MeetingWatchDiffTest, WarnsOnceAtTheThirdUnknownReadingInARow) {
  MeetingWatchDiff diff;
  const struct {
    MeetingReading reading;
    std::vector<Line> lines;
  } steps[] = {
      {kUnknown, {}},
      {MeetingReading::noMeeting(), {}},  // resets the run
      {kUnknown, {}},
      {kUnknown, {}},
      {MeetingReading::unknownUI(UnknownUIReason::rosterNotFound),
       {MeetingWatchDiff::UnknownUI{UnknownUIReason::rosterNotFound}}},
      {kUnknown, {}},
      {MeetingReading::found({{"Ana", std::nullopt, false}}),
       {Participants{{{"Ana", std::nullopt, false}}}}},
      {kUnknown, {}},
      {kUnknown, {}},
      {kUnknown, {}},  // never a second warning in one watch
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(diff.lines(step.reading), step.lines);
  }
  EXPECT_TRUE(diff.hasWarned());
  EXPECT_EQ(diff.unknownInARow(), 3);
}

// A list is printed only when the cleaned, deduplicated set differs from the last printed one.
// Order, padding and repeats do not count, but a muted flag going from absent to true does. A
// noMeeting after a list prints one empty list, and later ones print nothing.
TEST(MeetingWatchDiffTest, ReportsParticipantListsOnlyWhenTheSetChanges) {
  const MeetingPerson ana{"Ana", std::nullopt, false};
  const MeetingPerson bo{"Bo", false, true};
  MeetingWatchDiff diff;
  const struct {
    const char* name;
    MeetingReading reading;
    std::vector<Line> lines;
  } steps[] = {
      {"first noMeeting says nothing", MeetingReading::noMeeting(), {}},
      {"first empty list says nothing", MeetingReading::found({}), {}},
      {"first list", MeetingReading::found({ana, bo}), {Participants{{ana, bo}}}},
      {"same people, other order", MeetingReading::found({bo, ana}), {}},
      {"same after cleanup", MeetingReading::found({{" Ana ", std::nullopt, false}, bo, bo}), {}},
      {"muted absent to true",
       MeetingReading::found({{"Ana", true, false}, bo}),
       {Participants{{{"Ana", true, false}, bo}}}},
      {"names are cleaned and capped in the line",
       MeetingReading::found({{"Ana\tLima", true, false}, {"ana lima", false, false}}),
       {Participants{{{"Ana Lima", true, false}}}}},
      {"noMeeting empties the list", MeetingReading::noMeeting(), {Participants{}}},
      {"second noMeeting says nothing", MeetingReading::noMeeting(), {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(diff.lines(step.reading), step.lines);
  }
  EXPECT_FALSE(diff.hasWarned());
}

// Tuples are (printed, time, expected delay). With 3000 ms: the first poll at 0 marks the change
// time. At 12000, 12 s have passed, so the delay becomes 10000. A printed poll at 22010 restarts
// at 3000, and 32010 is exactly 10 s later, so it is idle again. An interval of 10000 or more is
// never changed.
TEST(MeetingPollPacerTest, SlowsDownAfterTenQuietSecondsAndSpeedsUpOnChange) {
  const struct {
    std::int64_t intervalMs;
    std::vector<std::tuple<bool, std::int64_t, std::int64_t>> polls;  // printed, at, delay
  } cases[] = {
      {3000,
       {{false, 0, 3000},
        {false, 3000, 3000},
        {false, 6000, 3000},
        {false, 9000, 3000},
        {false, 12000, 10000},
        {false, 22000, 10000},
        {true, 22000 + 10, 3000},
        {false, 25010, 3000},
        {false, 32010, 10000}}},
      {500, {{true, 0, 500}, {false, 9999, 500}, {false, 10000, 10000}}},
      // An interval at or above the idle one is never shortened.
      {15000, {{false, 0, 15000}, {false, 15000, 15000}, {false, 30000, 15000}}},
      {10000, {{false, 0, 10000}, {false, 10000, 10000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    MeetingPollPacer pacer(c.intervalMs);
    EXPECT_EQ(pacer.lastChangeMs(), std::nullopt);
    for (const auto& [printed, at, delay] : c.polls) {
      SCOPED_TRACE(at);
      EXPECT_EQ(pacer.nextDelayMs(printed, at), delay);
    }
  }
  EXPECT_EQ(MeetingPollPacer().intervalMs(), MeetingPollPacer::defaultIntervalMs);
}

// A fresh pacer takes its first poll time, 4000, as the last change. Idle starts exactly 10000 ms
// later, at 14000, not at 13999.
TEST(MeetingPollPacerTest, FirstPollStartsTheQuietTime) {
  MeetingPollPacer pacer;
  EXPECT_EQ(pacer.nextDelayMs(false, 4000), 3000);
  EXPECT_EQ(pacer.lastChangeMs(), 4000);
  EXPECT_EQ(pacer.nextDelayMs(false, 13999), 3000);
  EXPECT_EQ(pacer.nextDelayMs(false, 14000), 10000);
}

}  // namespace
}  // namespace pellora
