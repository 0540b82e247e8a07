/*
 * Drives MeetingAppReader over a FakeTree and a SimulatedClock. The fixture holds three windows:
 * "Chat", "Meeting" with a roster of two rows, and "Hidden" with its own roster. The first read is
 * a discovery: it orders the windows through the adapter, walks them and caches the element the
 * adapter's scope finds. Later reads walk only that cached element, fall back to a plain walk of
 * the windows when it is gone or after scopedReadFailed, and rediscover once enough simulated time
 * has passed. A browser adapter makes the reader call the switch-on callback before each walk.
 */
#include "recorder/meeting/meeting_app_reader.h"

#include <gtest/gtest.h>

#include "recorder/meeting/testing/fake_elements.h"

namespace pellora {
namespace {

using testing::FakeElement;
using testing::FakeTree;
using testing::SimulatedClock;
using Kind = MeetingRead::Kind;

// The clock counts nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Puts the window titled "Meeting" first, skips "Hidden", and finds people in the list with
// id "roster".
class RosterAdapter : public MeetingAdapter {
 public:
  // The flag decides usesWebAccessibility, and through it whether the reader calls the switch-on
  // callback.
  explicit RosterAdapter(bool browser) : browser_(browser) {}
  std::optional<MeetingScope> scope() const override {
    // One step that matches any node whose id is "roster".
    return MeetingScope{{NodeStep{.id = "roster"}}};
  }
  bool usesWebAccessibility() const override { return browser_; }
  MeetingWindowPriority windowPriority(const MeetingNode& window) const override {
    if (window.title == "Meeting") return MeetingWindowPriority::first;
    if (window.title == "Hidden") return MeetingWindowPriority::skip;
    return MeetingWindowPriority::normal;
  }
  MeetingReading read(const std::vector<MeetingNode>&) const override {
    return MeetingReading::noMeeting();
  }

 private:
  bool browser_;
};

class MeetingAppReaderTest : public ::testing::Test {
 protected:
  MeetingAppReaderTest() {
    tree.add(1, "AXWindow").title = "Chat";
    tree.add(2, "AXWindow", {20}).title = "Meeting";
    tree.add(3, "AXWindow", {30}).title = "Hidden";
    // Window 3 is skipped by RosterAdapter, so this roster must never be the cached element even
    // though its id also matches.
    tree.add(30, "AXList").id = "roster";  // in a skipped window: never found
    tree.add(20, "AXList", {21, 22}).id = "roster";
    tree.add(21, "AXRow").title = "Ana";
    tree.add(22, "AXRow").title = "Bo";
  }

  // The callbacks, in order, list the top-level windows 1, 2 and 3, turn an element into its node
  // through the tree, read the clock, and count switch-on calls.
  MeetingAppPlatform<FakeElement> platform() {
    return {[] {
              return std::vector<FakeElement>{{1}, {2}, {3}};
            },
            [this](const FakeElement& e) { return tree(e); }, [this] { return clock(); },
            [this] { ++switchOns; }};
  }

  static std::vector<std::string> titles(const std::vector<MeetingNode>& nodes) {
    std::vector<std::string> out;
    // A missing title shows as "-" so absent and present titles stay distinguishable in
    // comparisons.
    for (const MeetingNode& node : nodes) out.push_back(node.title.value_or("-"));
    return out;
  }

  FakeTree tree;
  // Starts at 100 s. The step is 0, so time moves only when a test adds to nowNs.
  SimulatedClock clock{100 * kSecond, 0};
  int switchOns = 0;
  const MeetingTarget target{4242, "com.google.Chrome", "120.0"};
};

TEST_F(MeetingAppReaderTest, DiscoversInAdapterOrderThenWalksOnlyTheRoster) {
  const RosterAdapter adapter(false);
  MeetingAppReader<FakeElement> reader(target, adapter, platform());
  EXPECT_EQ(reader.target(), target);

  const MeetingRead discovery = reader.read(AXTreeReader::watchBudget);
  EXPECT_EQ(discovery.kind, Kind::discovery);
  // "Meeting" leads because its priority is first, and "Hidden" is dropped as skipped.
  EXPECT_EQ(titles(discovery.windows), (std::vector<std::string>{"Meeting", "Chat"}));
  // 5 nodes: Chat, Meeting, the roster and its two rows; Hidden's subtree is not walked.
  EXPECT_EQ(discovery.walk.nodes, 5);
  ASSERT_TRUE(reader.reader().cached());
  EXPECT_EQ(*reader.reader().cached(), FakeElement{20});

  clock.nowNs += 3 * kSecond;
  const MeetingRead scoped = reader.read(AXTreeReader::watchBudget);
  EXPECT_EQ(scoped.kind, Kind::scoped);
  ASSERT_EQ(scoped.windows.size(), 1u);
  EXPECT_EQ(scoped.windows[0].id, "roster");
  EXPECT_EQ(titles(scoped.windows[0].children), (std::vector<std::string>{"Ana", "Bo"}));
  // 3 nodes: the roster and its two rows, and nothing outside the scope.
  EXPECT_EQ(scoped.walk.nodes, 3);

  // The roster went away: a plain walk of the ordered windows until rediscovery is due.
  tree.elements.erase(20);
  clock.nowNs += 3 * kSecond;
  const MeetingRead plain = reader.read(AXTreeReader::watchBudget);
  EXPECT_EQ(plain.kind, Kind::windows);
  EXPECT_EQ(titles(plain.windows), (std::vector<std::string>{"Meeting", "Chat"}));
  // A failed scoped lookup also drops the cached element.
  EXPECT_FALSE(reader.reader().cached());

  // 36 s after the discovery, rediscovery is due again.
  clock.nowNs += 30 * kSecond;
  tree.add(20, "AXList").id = "roster";
  EXPECT_EQ(reader.read(AXTreeReader::watchBudget).kind, Kind::discovery);
  // After scopedReadFailed the next read is a plain walk even though the roster is back.
  reader.scopedReadFailed();
  EXPECT_EQ(reader.read(AXTreeReader::watchBudget).kind, Kind::windows);
  // A non-browser adapter never triggers the switch-on callback, whatever kind of read happens.
  EXPECT_EQ(switchOns, 0);
}

TEST_F(MeetingAppReaderTest, SwitchesTheBrowserTreeOnBeforeEveryWalk) {
  const RosterAdapter adapter(true);
  MeetingAppReader<FakeElement> reader(target, adapter, platform());
  reader.read(AXTreeReader::watchBudget);  // discovery
  // One call per walk, whether the read is a discovery or a scoped read.
  EXPECT_EQ(switchOns, 1);
  reader.read(AXTreeReader::watchBudget);  // scoped
  EXPECT_EQ(switchOns, 2);
}

TEST_F(MeetingAppReaderTest, DiscoveryGetsTheLongerTimeLimit) {
  // Every clock reading advances 1 ms: a 30 ms walk stops after fewer nodes than a 100 ms one.
  for (int i = 100; i < 160; ++i) {
    tree.add(i, "AXRow");
    // Sixty extra rows under "Chat" make the walks long enough to hit a time limit.
    tree.elements[1].children.push_back({i});
  }
  clock.stepNs = 1'000'000;
  const RosterAdapter adapter(false);
  MeetingAppReader<FakeElement> reader(target, adapter, platform());
  const MeetingRead discovery = reader.read(AXTreeReader::watchBudget);
  EXPECT_EQ(discovery.kind, Kind::discovery);
  EXPECT_FALSE(discovery.walk.truncated);
  // 65 = the 5 nodes of the fixture + 60 rows, all walked within the discovery's limit.
  EXPECT_EQ(discovery.walk.nodes, 65);

  reader.scopedReadFailed();
  // The plain walk gets the shorter limit and stops part-way through the same windows.
  const MeetingRead plain = reader.read(AXTreeReader::watchBudget);
  EXPECT_EQ(plain.kind, Kind::windows);
  EXPECT_TRUE(plain.walk.truncated);
  EXPECT_LT(plain.walk.nodes, 30);
}

}  // namespace
}  // namespace pellora
