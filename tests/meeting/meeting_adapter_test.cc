/*
 * Checks the fixed identifier tables for each meeting app, exact-text decoding of the app and
 * reason enums, and equality and hashing of MeetingPerson. It also checks that the adapters
 * shipped so far recognise no layout, how MeetingWindowOrder::apply uses an adapter's window
 * priorities, and which process ids MeetingTarget::isAlive accepts. PriorityByRole is a stub
 * adapter whose window priority comes from the role string, so the ordering test can choose each
 * window's fate.
 */
#include "recorder/meeting/meeting_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "recorder/meeting/meeting_target.h"

namespace pellora {
namespace {

// Copies the string views into owned strings so EXPECT_EQ can compare them with vector<string>
// literals.
std::vector<std::string> strings(std::span<const std::string_view> ids) {
  return {ids.begin(), ids.end()};
}

TEST(MeetingAppTest, IdentifiersPerProgram) {
  using V = std::vector<std::string>;
  EXPECT_EQ(strings(watchedLinuxAppIds(MeetingApp::teams)),
            (V{"com.github.IsmaelMartinez.teams_for_linux", "teams-for-linux", "teams"}));
  EXPECT_EQ(strings(watchedLinuxAppIds(MeetingApp::zoom)), (V{"us.zoom.Zoom", "Zoom"}));
  EXPECT_EQ(strings(linuxExecutables(MeetingApp::zoom)), V{"zoom"});
  EXPECT_TRUE(linuxExecutables(MeetingApp::meet).empty());
  EXPECT_EQ(strings(watchedLinuxAppIds(MeetingApp::meet)),
            (V{"com.google.Chrome", "google-chrome", "com.microsoft.Edge", "microsoft-edge"}));
  // Only the last entry of the meet list is checked; the watched list above has no "chromium"
  // entry.
  EXPECT_EQ(strings(linuxAppIds(MeetingApp::meet)).back(), "chromium");
}

TEST(MeetingAppTest, TextsDecodeExactlyOnly) {
  // Every app must round-trip through its raw text, and any change of case decodes to nothing.
  for (MeetingApp app : kAllMeetingApps) EXPECT_EQ(meetingAppFromRaw(rawValue(app)), app);
  EXPECT_EQ(meetingAppFromRaw("Teams"), std::nullopt);
  EXPECT_EQ(meetingAppFromRaw("TEAMS"), std::nullopt);
  for (UnknownUIReason reason : kAllUnknownUIReasons) {
    EXPECT_EQ(unknownUIReasonFromRaw(rawValue(reason)), reason);
  }
  EXPECT_EQ(unknownUIReasonFromRaw("Not_Built"), std::nullopt);
}

TEST(MeetingPersonTest, MutedAbsentDiffersFromFalse) {
  const MeetingPerson absent{"Ana", std::nullopt, false};
  const MeetingPerson notMuted{"Ana", false, false};
  const MeetingPerson muted{"Ana", true, false};
  EXPECT_NE(absent, notMuted);
  EXPECT_NE(notMuted, muted);
  // Four inserts with "absent" given twice leave three elements, so both equality and the hash
  // tell nullopt apart from false.
  const std::unordered_set<MeetingPerson> set = {absent, notMuted, muted, absent};
  EXPECT_EQ(set.size(), 3u);
}

TEST(MeetingAdaptersTest, AdaptersOfThisVersionRecogniseNoLayoutYet) {
  MeetingNode window;
  window.role = "AXWindow";
  window.title = "Meeting";
  for (MeetingApp app : kAllMeetingApps) {
    SCOPED_TRACE(std::string(rawValue(app)));
    const MeetingAdapter& adapter = MeetingAdapters::adapter(app);
    // Both an empty window list and a list of two windows give notBuilt.
    EXPECT_EQ(adapter.read({}), MeetingReading::unknownUI(UnknownUIReason::notBuilt));
    EXPECT_EQ(adapter.read({window, window}), MeetingReading::unknownUI(UnknownUIReason::notBuilt));
    EXPECT_EQ(adapter.scope(), std::nullopt);
    EXPECT_EQ(adapter.windowPriority(window), MeetingWindowPriority::normal);
    // Only the Meet adapter reads through web accessibility.
    EXPECT_EQ(adapter.usesWebAccessibility(), app == MeetingApp::meet);
  }
  EXPECT_NE(dynamic_cast<const TeamsAX*>(&MeetingAdapters::adapter(MeetingApp::teams)), nullptr);
  EXPECT_NE(dynamic_cast<const ZoomAX*>(&MeetingAdapters::adapter(MeetingApp::zoom)), nullptr);
  EXPECT_NE(dynamic_cast<const MeetBrowserAX*>(&MeetingAdapters::adapter(MeetingApp::meet)),
            nullptr);
}

class PriorityByRole : public MeetingAdapter {
 public:
  MeetingWindowPriority windowPriority(const MeetingNode& window) const override {
    // MeetingWindowOrder::apply must hand the adapter windows without their children.
    EXPECT_TRUE(window.children.empty()) << "asked with children";
    if (window.role == "first") return MeetingWindowPriority::first;
    if (window.role == "skip") return MeetingWindowPriority::skip;
    return MeetingWindowPriority::normal;
  }
  MeetingReading read(const std::vector<MeetingNode>&) const override {
    return MeetingReading::noMeeting();
  }
};

TEST(MeetingWindowOrderTest, FirstWindowsLeadInTheirOrderAndSkippedOnesGo) {
  auto window = [](std::string role, std::string title) {
    MeetingNode node;
    node.role = std::move(role);
    node.title = std::move(title);
    node.children = {MeetingNode{"AXGroup"}};
    return node;
  };
  const std::vector<MeetingNode> windows = {window("normal", "1"), window("first", "2"),
                                            window("skip", "3"), window("first", "4")};
  // Traced: normal "1", first "2", skip "3", first "4" become "2", "4", "1". The first windows
  // keep their relative order, normal ones follow, and "3" is dropped.
  const auto ordered = MeetingWindowOrder::apply(windows, PriorityByRole{});
  ASSERT_EQ(ordered.size(), 3u);
  // The output is compared with the full input windows, so apply returns them with their children.
  EXPECT_EQ(ordered[0], windows[1]);  // children kept
  EXPECT_EQ(ordered[1], windows[3]);
  EXPECT_EQ(ordered[2], windows[0]);
}

TEST(MeetingTargetTest, IsAliveForRunningProcessesOnly) {
  EXPECT_TRUE(
      (MeetingTarget{static_cast<std::int32_t>(::getpid()), "self", std::nullopt}.isAlive()));
  // Pid 1 counts as alive even though this process may not own it.
  EXPECT_TRUE((MeetingTarget{1, "init", std::nullopt}.isAlive()));  // alive, maybe not ours
  // Pids 0 and -1 stand for groups of processes rather than one process, so they never count as
  // alive.
  EXPECT_FALSE((MeetingTarget{0, "group", std::nullopt}.isAlive()));
  EXPECT_FALSE((MeetingTarget{-1, "all", std::nullopt}.isAlive()));
  // The largest int32 pid names no running process.
  EXPECT_FALSE(
      (MeetingTarget{std::numeric_limits<std::int32_t>::max(), "gone", std::nullopt}.isAlive()));
}

}  // namespace
}  // namespace pellora
