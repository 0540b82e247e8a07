/*
 * Checks `ScopedMeetingReader`. Without a scope it always walks all windows. With a `MeetingScope`
 * it finds the scoped element through a discovery walk that records paths, then reads only that
 * element until a read fails. Rediscovery is due at most every 30 seconds. The fixture supplies
 * three callables: a windows walk returning a canned window, list and row tree; an element walk
 * that succeeds only for ids in `readable`; and a clock returning `now`. Every call is logged for
 * the assertions.
 */
#include "recorder/meeting/scoped_meeting_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "recorder/meeting/testing/fake_elements.h"

namespace pellora {
namespace {

using testing::FakeElement;
using Kind = MeetingRead::Kind;

// A process with one window holding a roster list; the walks are canned and every call is
// recorded.
class ScopedMeetingReaderTest : public ::testing::Test {
 protected:
  struct WindowsCall {
    MeetingWalkBudget budget;
    bool recordsPaths;
  };

  ScopedMeetingReaderTest() {
    // The list's id field matches the roster scope. Its recorded path {0, 0} maps to element 2,
    // which is what discovery caches.
    MeetingNode list{"AXList", std::nullopt, "roster"};
    list.children = {MeetingNode{"AXRow"}};
    MeetingNode window{"AXWindow"};
    window.children = {list};
    walked.windows = {window};
    walked.walk = {3, 12.5, false};
    walked.elements = {{{0}, {1}}, {{0, 0}, {2}}, {{0, 0, 0}, {3}}};
  }

  ScopedMeetingReader<FakeElement> makeReader() {
    return ScopedMeetingReader<FakeElement>(
        [this](const MeetingWalkBudget& budget, bool recordsPaths) {
          windowsCalls.push_back({budget, recordsPaths});
          WalkedWindows<FakeElement> result = walked;
          // Without a path request, the fake returns no elements, so a plain walk cannot supply a
          // cached element.
          if (!recordsPaths) result.elements.clear();
          return result;
        },
        [this](const FakeElement& element, const MeetingWalkBudget& budget)
            -> std::pair<std::optional<MeetingNode>, MeetingTree::Walk> {
          elementCalls.push_back({element.id, budget});
          // An unreadable element gives no node, which is what makes a scoped read fall back.
          if (!readable.contains(element.id)) return {std::nullopt, {0, 0.1, false}};
          return {MeetingNode{"scoped " + std::to_string(element.id)}, {1, 0.5, false}};
        },
        [this] { return now; });
  }

  WalkedWindows<FakeElement> walked;
  std::set<int> readable = {1, 2, 3};
  // Clock value in seconds. The 30-second rediscovery spacing is measured against it.
  double now = 0;
  std::vector<WindowsCall> windowsCalls;
  std::vector<std::pair<int, MeetingWalkBudget>> elementCalls;
  const MeetingScope roster{{NodeStep{.id = "roster"}}};
  const MeetingWalkBudget budget = AXTreeReader::watchBudget;
};

// With no scope, every read is a plain window walk without paths under the given budget.
// `lastDiscoveryAt` stays at negative infinity, and the element walk is never called.
TEST_F(ScopedMeetingReaderTest, WithoutScopeEveryReadIsAPlainWalk) {
  auto reader = makeReader();
  for (double t : {0.0, 3.0, 40.0}) {
    now = t;
    const MeetingRead read = reader.read(std::nullopt, budget);
    EXPECT_EQ(read, (MeetingRead{Kind::windows, walked.windows, walked.walk}));
  }
  ASSERT_EQ(windowsCalls.size(), 3u);
  for (const auto& call : windowsCalls) {
    EXPECT_FALSE(call.recordsPaths);
    EXPECT_EQ(call.budget, budget);
  }
  EXPECT_TRUE(std::isinf(reader.lastDiscoveryAt()) && reader.lastDiscoveryAt() < 0);
  EXPECT_TRUE(elementCalls.empty());
}

// Trace: discovery at 0 is due because no discovery has happened yet, and it caches element 2.
// Reads at 3 and 6 use the cached element. At 9 the element is unreadable, so the cache is
// dropped; with only 9 s since discovery, a plain walk follows. At 30 discovery runs again. At 63,
// 33 s have passed, so losing the element leads straight to discovery.
TEST_F(ScopedMeetingReaderTest, DiscoversThenReadsTheScopeUntilItIsLost) {
  auto reader = makeReader();
  struct Step {
    double at;
    bool listReadable;
    Kind kind;
  };
  const Step steps[] = {
      {0, true, Kind::discovery},  // first read with a scope, even at clock 0
      {3, true, Kind::scoped},      {6, true, Kind::scoped},
      {9, false, Kind::windows},    // the list went away: plain walk, not yet time to discover
      {29.9, true, Kind::windows},  // nothing cached any more
      {30, true, Kind::discovery},  {33, true, Kind::scoped},
      {63, false, Kind::discovery},  // lost, and rediscovery is due
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    now = step.at;
    if (step.listReadable) {
      readable.insert(2);
    } else {
      readable.erase(2);
    }
    const MeetingRead read = reader.read(roster, budget);
    EXPECT_EQ(read.kind, step.kind);
    if (step.kind == Kind::scoped) {
      EXPECT_EQ(read.windows, std::vector<MeetingNode>{MeetingNode{"scoped 2"}});
      EXPECT_EQ(read.walk, (MeetingTree::Walk{1, 0.5, false}));
      EXPECT_EQ(elementCalls.back(), std::make_pair(2, budget));
    } else {
      EXPECT_EQ(read.windows, walked.windows);
      // Only discovery walks ask for paths.
      EXPECT_EQ(windowsCalls.back().recordsPaths, step.kind == Kind::discovery);
    }
  }
  EXPECT_EQ(reader.lastDiscoveryAt(), 63);
}

// Discovery at 100 resolves nothing, so nothing is cached. Plain walks follow until 30 s have
// passed, making 129.5 a plain walk and 130 a discovery.
TEST_F(ScopedMeetingReaderTest, UnresolvedScopeFallsBackToPlainWalksUntilThirtySecondsPass) {
  auto reader = makeReader();
  const MeetingScope absent{{NodeStep{.role = "AXTable"}}};
  const std::pair<double, Kind> steps[] = {
      {100, Kind::discovery}, {105, Kind::windows}, {129.5, Kind::windows}, {130, Kind::discovery}};
  for (const auto& [at, kind] : steps) {
    SCOPED_TRACE(at);
    now = at;
    const MeetingRead read = reader.read(absent, budget);
    EXPECT_EQ(read.kind, kind);
    EXPECT_EQ(read.windows, walked.windows);
    EXPECT_FALSE(reader.cached());
  }
}

// Discovery raises the time limit to at least 100 ms and keeps the node and depth limits. So 30
// becomes 100, 150 stays, and 0 becomes 100.
TEST_F(ScopedMeetingReaderTest, DiscoveryRaisesOnlyTheTimeLimit) {
  const struct {
    MeetingWalkBudget given;
    MeetingWalkBudget discovery;
  } cases[] = {
      {{4000, 30, 128}, {4000, 100, 128}},
      {{12, 150, 3}, {12, 150, 3}},
      {{0, 0, 0}, {0, 100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.maxMilliseconds);
    windowsCalls.clear();
    auto reader = makeReader();
    reader.read(roster, c.given);
    ASSERT_EQ(windowsCalls.size(), 1u);
    EXPECT_EQ(windowsCalls[0].budget, c.discovery);
  }
}

// With the resolved path missing from the element map, discovery caches nothing. A read one second
// later is a plain walk, because rediscovery is not yet due.
TEST_F(ScopedMeetingReaderTest, ScopeWithoutRecordedElementCachesNothing) {
  walked.elements.erase({0, 0});
  auto reader = makeReader();
  EXPECT_EQ(reader.read(roster, budget).kind, Kind::discovery);
  EXPECT_FALSE(reader.cached());
  now = 1;
  EXPECT_EQ(reader.read(roster, budget).kind, Kind::windows);
}

// Forgetting with nothing cached changes nothing. After discovery caches element 2, a reported
// failure drops it. The next read is a plain walk that leaves the discovery time at 0 and makes no
// element call.
TEST_F(ScopedMeetingReaderTest, ScopedReadFailedForgetsTheElement) {
  auto reader = makeReader();
  reader.scopedReadFailed();  // nothing cached: nothing changes
  EXPECT_FALSE(reader.cached());
  EXPECT_EQ(reader.read(roster, budget).kind, Kind::discovery);
  ASSERT_TRUE(reader.cached());
  EXPECT_EQ(*reader.cached(), FakeElement{2});

  now = 3;
  reader.scopedReadFailed();
  EXPECT_FALSE(reader.cached());
  EXPECT_EQ(reader.read(roster, budget).kind, Kind::windows);
  EXPECT_EQ(reader.lastDiscoveryAt(), 0);
  EXPECT_TRUE(elementCalls.empty());
}

}  // namespace
}  // namespace pellora
