// An application on the real accessibility bus that answers with wrong types, absurd child
// lists and endless nesting: each costs an element or a field, never the walk or the process.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <string_view>

#include "recorder/meeting/atspi/atspi_bus.h"
#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"
#include "recorder/meeting/meeting_tree_walker.h"
#include "tests/support/subprocess.h"

namespace pellora {
namespace {

using atspi::Element;
using atspi::ElementHash;
using testing::Subprocess;

std::uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

WalkedWindows<Element> walk(atspi::AtspiMeetingAccessibility& bus, const Element& root,
                            MeetingWalkBudget budget) {
  MeetingTreeWalker<Element, ElementHash> walker(
      budget, [&](const Element& element) { return bus.elements().attributes(element); },
      monotonicNs);
  auto walked = walker.walk([&] { return std::vector<Element>{root}; }, false);
  bus.elements().finish();
  return walked;
}

TEST(MalformedApplication, BadRepliesCostOneElementOrFieldAndNeverTheWalk) {
  Subprocess app({MALFORMED_TEST_APP_PATH});
  const auto lines = app.waitForLines(1, std::chrono::seconds(10));
  ASSERT_EQ(lines.size(), 1u) << "run under scripts/test-env";
  const std::string name = lines[0];
  atspi::AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.connected());

  const auto walked = walk(bus, {name, "/top"}, {4000, 5000.0, 128});
  ASSERT_EQ(walked.windows.size(), 1u);
  const MeetingNode& top = walked.windows[0];
  // The element with a role of the wrong type is gone; its siblings stay, closing the gap.
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.children[0].role, "AXStaticText");
  EXPECT_EQ(top.children[0].title, std::nullopt);  // a number for a name
  EXPECT_TRUE(top.children[0].children.empty());   // a text for a child list
  EXPECT_EQ(top.children[1].title, "Fine");
  EXPECT_EQ(walked.walk.nodes, 3);
  EXPECT_FALSE(walked.walk.truncated);

  // Nesting without end stops at the depth limit. Walked before the wide element, whose huge
  // reply may keep the application busy past a time-out.
  const auto deep = walk(bus, {name, "/deep/0"}, {4000, 5000.0, 20});
  EXPECT_EQ(deep.walk.nodes, 21);
  EXPECT_TRUE(deep.walk.truncated);

  // Twenty thousand children, walked on their own. So large a reply may itself miss its
  // time-out on a slow machine (then the element keeps no children); either way the element
  // stays and the walk goes on. When it arrives, the walk reads what its node budget allows.
  const auto wide = walk(bus, {name, "/wide"}, {60, 5000.0, 128});
  ASSERT_EQ(wide.windows.size(), 1u);
  EXPECT_EQ(wide.windows[0].title, "/wide");
  const auto& leaves = wide.windows[0].children;
  if (!leaves.empty()) {
    ASSERT_EQ(leaves.size(), 59u);
    EXPECT_EQ(leaves[0].title, "/leaf/0");
    EXPECT_EQ(wide.walk.nodes, 60);
    EXPECT_TRUE(wide.walk.truncated);
  }
}

}  // namespace
}  // namespace pellora
