/*
 * Checks `WatchMeetingSession`, which repeatedly looks for a meeting app's processes, reads their
 * accessibility trees and prints protocol lines. It runs here on fake accessibility and a
 * simulated clock. `begin` wires the environment: the source factory, a stop-trigger hook that
 * captures the stop callback, a line writer that checks each line against the protocol schema,
 * fixed resource usage and a log sink. A start status means the session ended at once, and
 * `finished` collects exit statuses. Separate tests check how `SystemMeetingSource` shares one
 * time budget across processes and how `MeetingWatchStats` formats its summary.
 */
#include "recorder/cli/watch_meeting_session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recorder/cli/recorder_failure.h"
#include "recorder/cli/testing/simulated_session_clock.h"
#include "recorder/meeting/testing/fake_meeting_accessibility.h"
#include "tests/support/protocol_schema.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::FakeMeetingAccessibility;
using testing::SimulatedSessionClock;
using Json = nlohmann::json;

// A watch on the fakes: lines and logs are collected, time moves only when the test says.
class WatchMeetingSessionTest : public ::testing::Test {
 protected:
  void begin(MeetingApp app = MeetingApp::zoom, std::int64_t intervalMs = 3000) {
    WatchMeetingSession::Environment env;
    env.clock = &clock;
    // Building the source throws the not-trusted failure when accessibility is not trusted. At
    // start this becomes exit status 8.
    env.makeSource = [this, app]() -> std::unique_ptr<MeetingTreeSource> {
      if (!accessibility.isTrusted()) throw RecorderFailure::accessibilityNotTrusted();
      return std::make_unique<SystemMeetingSource>(
          app, accessibility, [this] { return clock.uptimeSeconds(); },
          [this](std::string_view text) { logs.emplace_back(text); });
    };
    // The stop callback is kept, so tests can stop the watch as a signal or request would.
    env.startTriggers = [this](StopTriggers::Stop stop) -> std::shared_ptr<void> {
      ++triggersStarted;
      triggered = std::move(stop);
      return std::make_shared<int>(0);
    };
    env.restoreWebAccessibility = [this] { return accessibility.restoreWebAccessibility(); };
    // Fixed usage: 0.6 s of CPU over the given wall time, and 50 << 20 bytes of RSS. After 1 s of
    // wall time this shows as 60.0 % and 50 MB.
    env.usage = [](double wall) { return MeetingWatchStats::Usage{0.6, wall, 50 << 20}; };
    // Each line must match the protocol schema before it is parsed and kept.
    env.writeLine = [this](std::string_view, std::string line) {
      testing::expectProtocolLine(line);
      lines.push_back(Json::parse(line));
    };
    env.log = [this](std::string_view text) { logs.emplace_back(text); };
    session = WatchMeetingSession::make({app, intervalMs}, std::move(env));
    // A status returned here means the session ended during `begin`. Otherwise, exit statuses
    // arrive through the callback.
    startStatus = session->begin([this](int status) { finished.push_back(status); });
  }

  SimulatedSessionClock clock;
  FakeMeetingAccessibility accessibility;
  std::shared_ptr<WatchMeetingSession> session;
  std::optional<int> startStatus;
  StopTriggers::Stop triggered;
  int triggersStarted = 0;
  std::vector<int> finished;
  std::vector<Json> lines;
  std::vector<std::string> logs;
};

// Looks happen at 0, 3 and 6 s. The third unknown reading, at 6 s, prints the warning and one log
// line, and the warning counts as a change for the poll pacer. The reader is made only once for
// the whole watch.
TEST_F(WatchMeetingSessionTest, RunningProgramWarnsOnceAtTheThirdLookThenSlowsToIdle) {
  accessibility.running = {{42, "Zoom", "5.17.1"}};
  begin();
  ASSERT_FALSE(startStatus);
  EXPECT_EQ(accessibility.askedIds, (std::vector<std::string>{"us.zoom.Zoom", "Zoom"}));
  EXPECT_EQ(accessibility.askedExecutables, (std::vector<std::string>{"zoom"}));
  clock.advance(3s);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(logs.empty());
  clock.advance(3s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Json::parse(R"({"v":1,"type":"warning","code":"meeting_ui_unknown",
      "message":"The Zoom meeting window was not recognised: this app is not supported yet.",
      "reason":"not_built","app":"zoom","version":"5.17.1"})"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "watch-meeting: zoom 5.17.1 not recognised: not_built");
  EXPECT_EQ(accessibility.reads.size(), 3u);

  // Looks at 9, 12, 15 and 18 s; 18 s is 12 s after the warning, so then every 10 s.
  clock.advance(12s);
  EXPECT_EQ(accessibility.reads.size(), 7u);
  // Ten seconds after the look at 18 s, the next look falls at 28 s, so none happens at 27 s.
  clock.advance(9s);
  EXPECT_EQ(accessibility.reads.size(), 7u);
  clock.advance(1s);
  EXPECT_EQ(accessibility.reads.size(), 8u);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(accessibility.readersMade, 1);
}

// With nothing running, nothing is printed, so the quiet time runs from the first look at 0. Looks
// come every 3 s up to 12 s, then every 10 s, at 22 and 32.
TEST_F(WatchMeetingSessionTest, NoProgramRunningPrintsNothingAndIdlesAfterTenSeconds) {
  begin(MeetingApp::teams);
  const struct {
    std::chrono::seconds advance;
    int lookups;
  } steps[] = {{0s, 1}, {3s, 2}, {9s, 4}, {12s, 5}, {21s, 5}, {22s, 6}, {32s, 7}};
  std::chrono::seconds at{0};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    clock.advance(step.advance - at);
    at = step.advance;
    EXPECT_EQ(accessibility.targetLists, step.lookups);
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(accessibility.reads.empty());
}

// No triggers, timers or process lookups are started, and only the error line is printed, with
// status 8.
TEST_F(WatchMeetingSessionTest, NotTrustedAtStartIsOneErrorAndNothingElse) {
  accessibility.trusted = false;
  begin();
  EXPECT_EQ(startStatus, 8);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "error");
  EXPECT_EQ(lines[0]["code"], "accessibility_not_trusted");
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(triggersStarted, 0);
  EXPECT_EQ(clock.activeTimers(), 0u);
  EXPECT_EQ(accessibility.targetLists, 0);
}

// The look at 3 s succeeds and trust is lost right after. The watch ends exactly 3 s after the
// look at 6 s first found the service out of reach. It prints the error, exits with 8, restores
// web accessibility once, logs that the tree stays on for pid 42, and still logs the summary.
TEST_F(WatchMeetingSessionTest, TrustLostMidWatchEndsWithTheErrorAndStillSummarises) {
  accessibility.running = {{42, "Zoom", std::nullopt}};
  accessibility.stayOn = {42};
  begin();
  clock.advance(3s);
  accessibility.trusted = false;
  // Out of reach from the look at 6 s on, asked again every second: at 9 s it has been away
  // for three seconds.
  clock.advance(3s);
  clock.advance(2999ms);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(accessibility.trustChecks, 6);
  clock.advance(1ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], "accessibility_not_trusted");
  EXPECT_EQ(finished, std::vector<int>{8});
  EXPECT_EQ(accessibility.restores, 1);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "watch-meeting: the web accessibility tree stays on for pid 42 (the accessibility "
            "bus cannot switch it off)");
  EXPECT_EQ(logs[1].rfind("watch-meeting summary \u00b7 zoom \u00b7 2 reads", 0), 0u) << logs[1];
  EXPECT_EQ(clock.activeTimers(), 0u);
}

// With a 250 ms interval, five reads by 1 s produce the warning. The service is away from 1.25 s
// to 3.75 s, less than the 3 s that would end the watch. Those looks neither read nor print, and
// reads resume once trust returns. A requested stop exits with 0.
TEST_F(WatchMeetingSessionTest, AServiceOutOfReachForAMomentIsNoLookAndTheWatchGoesOn) {
  accessibility.running = {{42, "Zoom", "5.17.1"}};
  begin(MeetingApp::zoom, 250);
  clock.advance(1s);
  ASSERT_EQ(accessibility.reads.size(), 5u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["reason"], "not_built");
  accessibility.trusted = false;
  // Away from 1.25 s to 3.75 s, asked every 250 ms: nothing read, nothing said.
  clock.advance(2750ms);
  EXPECT_EQ(accessibility.reads.size(), 5u);
  EXPECT_EQ(accessibility.trustChecks, 17);
  accessibility.trusted = true;
  clock.advance(1s);
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(accessibility.reads.size(), 9u);
  EXPECT_EQ(lines.size(), 1u);
  triggered(StopReason::requested);
  EXPECT_EQ(finished, std::vector<int>{0});
}

// Sleep moves elapsed time without firing timers until waking. The look due at 3 s then runs at 20
// s, and with 20 s of quiet the next look is 10 s later.
TEST_F(WatchMeetingSessionTest, ElapsedTimeCountsTimeAsleep) {
  begin(MeetingApp::teams);
  EXPECT_EQ(accessibility.targetLists, 1);
  // Asleep for 20 s just after the first look: the look that fell due comes on waking, and
  // with 20 s quiet the watch is idle at once.
  clock.sleep(20s);
  EXPECT_EQ(accessibility.targetLists, 2);
  clock.advance(9999ms);
  EXPECT_EQ(accessibility.targetLists, 2);
  clock.advance(1ms);
  EXPECT_EQ(accessibility.targetLists, 3);
}

// The read callback moves the clock 32 ms while claiming a 2 ms walk. The look's time comes from
// the source's own clock, so it records 32 ms. That is over the 30 ms look budget, so the look is
// truncated and process 2 is not read.
TEST(SystemMeetingSource, EveryMillisecondOfAReadCountsInTheLooksBudget) {
  testing::FakeMeetingAccessibility accessibility;
  accessibility.running = {{1, "Zoom", "5.1"}, {2, "Zoom", "5.1"}};
  double now = 100;
  // Reports a 2 ms walk, but finding the process on the bus took 30 ms more.
  accessibility.processes[1].read = [&now](const MeetingWalkBudget&, int) {
    // `now` is in seconds, so 0.032 is 32 ms.
    now += 0.032;
    return testing::windowRead("Zoom", {3, 2.0, false});
  };
  SystemMeetingSource source(
      MeetingApp::zoom, accessibility, [&now] { return now; }, [](std::string_view) {});
  const std::vector<MeetingLook> looks = source.looks(0);
  ASSERT_EQ(looks.size(), 1u);
  ASSERT_TRUE(looks[0].walk);
  EXPECT_NEAR(looks[0].walk->ms, 32.0, 1e-6);
  EXPECT_TRUE(looks[0].walk->truncated);
  // The budget is spent: the second process waits for the next look.
  EXPECT_EQ(accessibility.reads.size(), 1u);
}

// The first stop finishes with 0 and cancels the pending timer, and the second stop is ignored. No
// look runs afterwards. The summary reports zero reads and the 60.0 % CPU from 0.6 s over 1 s of
// wall time.
TEST_F(WatchMeetingSessionTest, StopCancelsThePendingLookAndASecondStopDoesNothing) {
  begin();
  ASSERT_TRUE(triggered);
  clock.advance(1s);
  triggered(StopReason::requested);
  triggered(StopReason::signal);
  EXPECT_EQ(finished, std::vector<int>{0});
  EXPECT_EQ(clock.activeTimers(), 0u);
  clock.advance(30s);
  EXPECT_EQ(accessibility.targetLists, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "watch-meeting summary \u00b7 zoom \u00b7 0 reads \u00b7 read ms median 0.0 max 0.0 "
            "\u00b7 discovery 0 \u00b7 truncated 0 \u00b7 cpu 60.0 % \u00b7 max rss 50 MB");
  EXPECT_EQ(accessibility.restores, 1);
}

// The three processes share a 30 ms budget per look. The first uses 12.5 ms, so the second is
// given 17.5 ms. The second spends it all and reports truncation, so the third is skipped. Each of
// the looks at 0, 3 and 6 s therefore counts 30 ms and one truncation.
TEST_F(WatchMeetingSessionTest, ProcessesShareOneBudgetAndTheLastIsSkippedWhenItIsSpent) {
  accessibility.running = {{1, "google-chrome", std::nullopt},
                           {2, "microsoft-edge", "120.0"},
                           {3, "google-chrome", "9.9"}};
  accessibility.processes[1].read = [](const MeetingWalkBudget&, int) {
    return MeetingRead{MeetingRead::Kind::windows, {}, {0, 12.5, false}};
  };
  accessibility.processes[2].read = [](const MeetingWalkBudget& budget, int) {
    return testing::windowRead("Meet", {7, budget.maxMilliseconds, true});
  };
  begin(MeetingApp::meet);
  ASSERT_EQ(accessibility.reads.size(), 2u);
  EXPECT_EQ(accessibility.reads[0].second, (MeetingWalkBudget{4000, 30.0, 128}));
  EXPECT_EQ(accessibility.reads[1].second, (MeetingWalkBudget{4000, 17.5, 128}));
  clock.advance(6s);
  // The version is the first process's that showed windows, not the first process's.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["version"], "120.0");
  EXPECT_EQ(session->stats().milliseconds, (std::vector<double>{30.0, 30.0, 30.0}));
  EXPECT_EQ(session->stats().truncated, 3);
}

// Being off the bus is logged once, not at every look. A missing version prints as JSON null and
// is logged as "unknown version".
TEST_F(WatchMeetingSessionTest, ProgramWithoutVersionAndOffTheBusSaysSoOnce) {
  accessibility.running = {{42, "Zoom", std::nullopt}};
  accessibility.processes[42].onBus = false;
  begin();
  clock.advance(6s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["version"].is_null());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "watch-meeting: zoom pid 42 is not on the accessibility bus",
                      "watch-meeting: zoom unknown version not recognised: not_built"}));
}

// The median is the lower of the two middle values, so {1, 2, 3.25, 5} gives 2.0. CPU is CPU
// seconds over wall seconds, 1.5 / 60 = 2.5 %, and zero wall time shows 0.0 %. RSS rounds down to
// whole MB, so one byte under 3 MB shows 2. Without usage, the cpu and rss parts are omitted.
TEST(MeetingWatchStats, SummaryTakesTheLowerMedianAndTheUsage) {
  const struct {
    std::vector<double> ms;
    std::optional<MeetingWatchStats::Usage> usage;
    std::string expected;
  } cases[] = {
      {{},
       std::nullopt,
       "watch-meeting summary \u00b7 teams \u00b7 0 reads \u00b7 read ms median 0.0 max 0.0 "
       "\u00b7 discovery 1 \u00b7 truncated 2"},
      {{5.0, 1.0, 3.25, 2.0},
       MeetingWatchStats::Usage{1.5, 60, 3 * 1048576 - 1},
       "watch-meeting summary \u00b7 teams \u00b7 4 reads \u00b7 read ms median 2.0 max 5.0 "
       "\u00b7 discovery 1 \u00b7 truncated 2 \u00b7 cpu 2.5 % \u00b7 max rss 2 MB"},
      {{7.25},
       MeetingWatchStats::Usage{1.0, 0, 0},
       "watch-meeting summary \u00b7 teams \u00b7 1 reads \u00b7 read ms median 7.2 max 7.2 "
       "\u00b7 discovery 1 \u00b7 truncated 2 \u00b7 cpu 0.0 % \u00b7 max rss 0 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    MeetingWatchStats stats;
    stats.milliseconds = c.ms;
    stats.discoveries = 1;
    stats.truncated = 2;
    EXPECT_EQ(stats.summary("teams", c.usage), c.expected);
  }
}

}  // namespace
}  // namespace pellora
