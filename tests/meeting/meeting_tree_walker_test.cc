/*
 * Checks the walker that turns a fake accessibility tree into `MeetingNode` trees under a budget
 * of nodes, milliseconds and depth, and checks the helper that orders window elements. Each test
 * builds a `FakeTree`, where ids map to roles and child ids, and a `SimulatedClock`, whose
 * readings grow by a fixed step. It then calls `walk` with a root-fetching callable and a flag
 * that asks for element paths. Results are judged by the produced roles in pre-order, by the
 * walk's node count, truncation flag and rounded milliseconds, and by the map from `NodePath` to
 * element.
 */
#include "recorder/meeting/meeting_tree_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/meeting/testing/fake_elements.h"

namespace pellora {
namespace {

using testing::FakeElement;
using testing::FakeTree;
using testing::makeWalker;
using testing::roots;
using testing::SimulatedClock;

// Nanoseconds per millisecond, because the simulated clock steps in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;

// The roles of a node and its descendants, depth-first, pre-order.
std::vector<std::string> roles(const std::vector<MeetingNode>& nodes) {
  // Recursion puts each node's role before its children's. For the full `twoWindows` tree this
  // gives w1, a, a1, b, w2, c.
  std::vector<std::string> out;
  for (const MeetingNode& node : nodes) {
    out.push_back(node.role);
    // The recursive result is a temporary, so its strings are moved instead of copied.
    for (std::string& role : roles(node.children)) out.push_back(std::move(role));
  }
  return out;
}

// w1 -> (a -> (a1), b); w2 -> (c). Roles name the elements.
FakeTree twoWindows() {
  FakeTree tree;
  tree.add(1, "w1", {2, 3});
  tree.add(2, "a", {4});
  tree.add(4, "a1");
  tree.add(3, "b");
  tree.add(10, "w2", {11});
  tree.add(11, "c");
  return tree;
}

// From the case names, the budget's positional fields are the node limit, the time limit in
// milliseconds and the depth limit. A window is at depth 0. A hit on any one of them ends the walk
// for all remaining roots, not just the current branch.
TEST(MeetingTreeWalkerTest, StopsTheWholeWalkAtTheFirstLimitHit) {
  struct Case {
    const char* name;
    MeetingWalkBudget budget;
    std::vector<int> rootIds;
    std::uint64_t clockStepNs;
    std::vector<std::string> roles;
    std::int64_t nodes;
    bool truncated;
  };
  // With maxNodes 0 and no roots, nothing is refused, so the walk is not truncated. The depth-1
  // case reads w2 and c, then w1 and a, and stops the whole walk at a1, so b is never reached. A
  // NaN time limit truncates before the first root, because no elapsed time compares below NaN.
  const Case cases[] = {
      {"no limit reached", {}, {1, 10}, 0, {"w1", "a", "a1", "b", "w2", "c"}, 6, false},
      {"maxNodes 0 with a root", {0, 40, 128}, {1}, 0, {}, 0, true},
      {"maxNodes 0 without roots", {0, 40, 128}, {}, 0, {}, 0, false},
      {"node limit keeps a prefix", {3, 40, 128}, {1, 10}, 0, {"w1", "a", "a1"}, 3, true},
      // Depth 2 (a1) ends the walk; the earlier window w2 and w1's first child are kept.
      {"depth limit ends every window", {4000, 40, 1}, {10, 1}, 0, {"w2", "c", "w1", "a"}, 4, true},
      {"depth 0 reads windows only", {4000, 40, 0}, {1, 10}, 0, {"w1"}, 1, true},
      // Readings: start 0, then 1, 2, 3 ms per visit; the visit at 4 ms is not below 3.5.
      {"time limit", {4000, 3.5, 128}, {1, 10}, 1 * kMs, {"w1", "a", "a1"}, 3, true},
      // The visit at exactly 3 ms is not below the limit.
      {"time limit reached exactly", {4000, 3.0, 128}, {1, 10}, 1 * kMs, {"w1", "a"}, 2, true},
      {"NaN time limit", {4000, std::nan(""), 128}, {1}, 0, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeTree tree = twoWindows();
    // The clock starts at 0 and each reading adds `clockStepNs`, so the walk's time grows with the
    // number of clock reads it makes.
    SimulatedClock clock{0, c.clockStepNs};
    // `roots` wraps the ids as the root-fetching callable. `false` asks for no element paths.
    const auto walked = makeWalker(tree, clock, c.budget).walk(roots(c.rootIds), false);
    EXPECT_EQ(roles(walked.windows), c.roles);
    EXPECT_EQ(walked.walk.nodes, c.nodes);
    EXPECT_EQ(walked.walk.truncated, c.truncated);
  }
}

// The roots callable moves the clock 31 ms past the start. That is over the 30 ms limit before any
// root is visited, so no window is produced and the reported time includes the fetch.
TEST(MeetingTreeWalkerTest, TimeSpentFetchingRootsCountsAgainstTheBudget) {
  const FakeTree tree = twoWindows();
  SimulatedClock clock;
  const auto walker = makeWalker(tree, clock, {4000, 30, 128});
  const auto walked = walker.walk(
      [&clock] {
        clock.nowNs += 31 * kMs;
        return std::vector<FakeElement>{{1}};
      },
      false);
  EXPECT_TRUE(walked.windows.empty());
  EXPECT_TRUE(walked.walk.truncated);
  EXPECT_EQ(walked.walk.ms, 31.0);
}

// 1'250'000 ns is 1.25 ms and rounds up to 1.3. One nanosecond less, 1.249999 ms, rounds down to
// 1.2. 29.96 ms becomes 30.0.
TEST(MeetingTreeWalkerTest, RoundsMillisecondsHalfAwayFromZeroToOneDecimal) {
  const struct {
    std::uint64_t elapsedNs;
    double ms;
  } cases[] = {{1'250'000, 1.3}, {1'249'999, 1.2}, {0, 0.0}, {29'960'000, 30.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsedNs);
    const FakeTree tree;
    // Starting at 5 ms shows that only the difference between the two readings counts.
    SimulatedClock clock{5 * kMs, c.elapsedNs};  // start and end readings only
    EXPECT_EQ(makeWalker(tree, clock).walk(roots({}), false).walk.ms, c.ms);
  }
}

// Element 2 is listed twice under the window and again under 3, and it links back to window 1. The
// root 1 is also given twice. Each element yields a node only where it is first reached, so later
// references are dropped and the cycle ends.
TEST(MeetingTreeWalkerTest, SharedAndRepeatedElementsYieldOneNodeAtTheirFirstPosition) {
  FakeTree tree;
  tree.add(1, "w", {2, 2, 3});
  tree.add(2, "shared", {1});  // a cycle back to the window
  tree.add(3, "other", {2});
  SimulatedClock clock;
  const auto walked = makeWalker(tree, clock).walk(roots({1, 1}), true);
  EXPECT_EQ(roles(walked.windows), (std::vector<std::string>{"w", "shared", "other"}));
  EXPECT_EQ(walked.walk.nodes, 3);
  EXPECT_FALSE(walked.walk.truncated);
  // Because the duplicate 2 was dropped, "other" sits at child index 1, not 2: paths follow the
  // produced tree.
  const std::map<NodePath, FakeElement> expected = {{{0}, {1}}, {{0, 0}, {2}}, {{0, 1}, {3}}};
  EXPECT_EQ(walked.elements, expected);
}

// Root 98 and child 99 are unreadable. They are skipped without counting as nodes, so w2 becomes
// window 1 and b becomes child 1 of w1.
TEST(MeetingTreeWalkerTest, UnreadableElementsAreNotCountedAndPathsCloseTheGap) {
  FakeTree tree;
  tree.add(1, "w1", {2, 99, 3});  // 99 cannot be read
  tree.add(2, "a");
  tree.add(3, "b");
  tree.add(5, "w2");
  SimulatedClock clock;
  const auto walked = makeWalker(tree, clock).walk(roots({98, 1, 5}), true);
  EXPECT_EQ(roles(walked.windows), (std::vector<std::string>{"w1", "a", "b", "w2"}));
  EXPECT_EQ(walked.walk.nodes, 4);
  const std::map<NodePath, FakeElement> expected = {
      {{0}, {1}}, {{0, 0}, {2}}, {{0, 1}, {3}}, {{1}, {5}}};
  EXPECT_EQ(walked.elements, expected);

  // The recorded paths address the produced tree: a scope resolving to "b" finds element 3.
  const MeetingScope scope{{NodeStep{.role = "b"}}};
  const auto path = scope.resolve(walked.windows);
  ASSERT_TRUE(path);
  EXPECT_EQ(walked.elements.at(*path), FakeElement{3});
}

TEST(MeetingTreeWalkerTest, RecordsNoPathsUnlessAsked) {
  const FakeTree tree = twoWindows();
  SimulatedClock clock;
  EXPECT_TRUE(makeWalker(tree, clock).walk(roots({1, 10}), false).elements.empty());
}

// Each editable role is kept as a node with its role. Its typed value is dropped and its children
// are never fetched, so only two element reads happen.
TEST(MeetingTreeWalkerTest, NeverDescendsIntoEditableElementsAndDropsTheirValue) {
  for (std::string_view role : MeetingNode::editableRoles) {
    SCOPED_TRACE(role);
    FakeTree tree;
    tree.add(1, "AXWindow", {2});
    tree.add(2, std::string(role), {3}).value = "what the user types";
    tree.add(3, "AXStaticText");
    SimulatedClock clock;
    const auto walked = makeWalker(tree, clock).walk(roots({1}), false);
    ASSERT_EQ(walked.windows.size(), 1u);
    ASSERT_EQ(walked.windows[0].children.size(), 1u);
    const MeetingNode& editable = walked.windows[0].children[0];
    EXPECT_EQ(editable.role, role);
    EXPECT_EQ(editable.value, std::nullopt);
    EXPECT_TRUE(editable.children.empty());
    EXPECT_EQ(tree.reads, 2);  // element 3 was never asked for
    EXPECT_EQ(walked.walk.nodes, 2);
  }
}

// Empty strings count as absent, and both a missing role and an empty role become "AXUnknown".
// Only the description "Roster" survives as text on the window.
TEST(MeetingTreeWalkerTest, MissingRoleIsUnknownAndEmptyTextsAreAbsent) {
  FakeTree tree;
  // Indexing creates element 1 without setting a role on it.
  auto& window = tree.elements[1];  // no role at all
  window.title = "";
  window.description = "Roster";
  window.value = "";
  window.help = "";
  window.subrole = "";
  window.id = "";
  tree.elements[2].role = "";
  window.children = {{2}};
  SimulatedClock clock;
  const auto walked = makeWalker(tree, clock).walk(roots({1}), false);
  ASSERT_EQ(walked.windows.size(), 1u);
  const MeetingNode expected = {
      "AXUnknown", std::nullopt, std::nullopt, std::nullopt,
      "Roster",    std::nullopt, std::nullopt, {MeetingNode{"AXUnknown"}}};
  EXPECT_EQ(walked.windows[0], expected);
}

// With depth limit 1, element 2 is the root at depth 0, so its child a1 at depth 1 fits and
// nothing is truncated. An unknown id gives no node and zero nodes.
TEST(MeetingTreeWalkerTest, WalkElementWalksOneSubtreeAsTheOnlyRoot) {
  const FakeTree tree = twoWindows();
  SimulatedClock clock;
  const auto walker = makeWalker(tree, clock, {4000, 40, 1});
  const auto [node, walk] = walker.walkElement({2});
  ASSERT_TRUE(node);
  EXPECT_EQ(roles({*node}), (std::vector<std::string>{"a", "a1"}));
  EXPECT_EQ(walk.nodes, 2);
  EXPECT_FALSE(walk.truncated);

  const auto [missing, missingWalk] = walker.walkElement({77});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missingWalk.nodes, 0);
}

// Ranks windows by title: "first", "skip", anything else normal.
class TitleRankingAdapter : public MeetingAdapter {
 public:
  MeetingWindowPriority windowPriority(const MeetingNode& window) const override {
    EXPECT_TRUE(window.children.empty());
    if (window.title == "first") return MeetingWindowPriority::first;
    if (window.title == "skip") return MeetingWindowPriority::skip;
    return MeetingWindowPriority::normal;
  }
  MeetingReading read(const std::vector<MeetingNode>&) const override {
    return MeetingReading::noMeeting();
  }
};

// Windows ranked first come before normal ones, each group keeping the given order. So 2 and 4
// come before 1 and 6, where 6 has no title and counts as normal. Skipped window 3 and unreadable
// 5 are left out.
TEST(MeetingWindowOrderTest, OrdersReadableWindowElementsByPriorityThenPlatformOrder) {
  FakeTree tree;
  tree.add(1, "AXWindow", {9}).title = "normal";
  tree.add(2, "AXWindow").title = "first";
  tree.add(3, "AXWindow").title = "skip";
  tree.add(4, "AXWindow").title = "first";
  tree.add(6, "AXWindow");
  const std::vector<FakeElement> windows = {{1}, {2}, {3}, {5}, {4}, {6}};  // 5 is unreadable
  const auto ordered = MeetingWindowOrder::elements(windows, tree, TitleRankingAdapter{});
  EXPECT_EQ(ordered, (std::vector<FakeElement>{{2}, {4}, {1}, {6}}));
}

}  // namespace
}  // namespace pellora
