// The AT-SPI back end against real applications on the test desktop's accessibility bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"
#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/meeting_tree_json.h"
#include "tests/meeting/e2e/shared_programs.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using atspi::AtspiMeetingAccessibility;
using testing::SharedPrograms;

// The second field is the look's time in milliseconds, as the roomy budget further down shows;
// 5000 ms lets the whole tree be walked.
constexpr MeetingWalkBudget kWholeTree{4000, 5000.0, 128};

// Every node of the windows, depth-first.
void collect(const std::vector<MeetingNode>& nodes, std::vector<const MeetingNode*>& into) {
  for (const MeetingNode& node : nodes) {
    into.push_back(&node);
    collect(node.children, into);
  }
}

// Exact title match over every node of every window.
std::vector<const MeetingNode*> withTitle(const std::vector<MeetingNode>& windows,
                                          std::string_view title) {
  std::vector<const MeetingNode*> all, found;
  collect(windows, all);
  for (const MeetingNode* node : all) {
    if (node->title == title) found.push_back(node);
  }
  return found;
}

// Encodes the windows into the recorder's tree text, so the test can search that text for the
// entries' secrets.
std::string dump(const std::vector<MeetingNode>& windows) {
  return encodeMeetingTree(
      MeetingTree::make(MeetingApp::meet, std::nullopt, {}, std::nullopt, {}, windows));
}

TEST(AtspiWalk, TheTestProgramGivesItsWindowsOnceEachAndKeepsTypedTextOut) {
  const pid_t pid = SharedPrograms::testProgram();
  AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.isTrusted());
  const CapturedWindows captured = bus.capture({pid, "zoom", std::nullopt}, kWholeTree, false);
  EXPECT_FALSE(captured.walk.truncated);
  ASSERT_EQ(captured.windows.size(), 2u);
  EXPECT_EQ(captured.windows[0].role, "AXWindow");
  EXPECT_EQ(captured.windows[0].title, "Pellora Test Meeting");
  EXPECT_EQ(captured.windows[1].title, "Pellora Test Second");

  const struct {
    std::string title;
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> description;
  } expected[] = {
      {"Outer Panel", "AXGroup", std::nullopt, std::nullopt},
      {"Person Panel", "AXGroup", std::nullopt, std::nullopt},
      {"Alice Example", "AXStaticText", std::nullopt, std::nullopt},
      {"Mute", "AXButton", std::nullopt, "Mutes Alice"},
      {"Message", "AXTextField", std::nullopt, std::nullopt},
      {"Password", "AXTextField", "AXSecureTextField", std::nullopt},
      {"Listed Twice", "AXStaticText", std::nullopt, std::nullopt},
      {"Second Window Text", "AXStaticText", std::nullopt, std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    // The label its panel lists twice appears once, like every other node.
    const auto nodes = withTitle(captured.windows, e.title);
    // The label its panel lists twice must also appear exactly once.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->role, e.role);
    EXPECT_EQ(nodes[0]->subrole, e.subrole);
    EXPECT_EQ(nodes[0]->description, e.description);
    if (MeetingNode::isEditableRole(e.role)) {
      EXPECT_EQ(nodes[0]->value, std::nullopt);
      EXPECT_TRUE(nodes[0]->children.empty());
    }
  }
  const std::string text = dump(captured.windows);
  EXPECT_EQ(text.find("typed-secret-words"), std::string::npos);
  EXPECT_EQ(text.find("hunter2-password"), std::string::npos);
  // 12 counts the two windows plus the ten widgets the program builds under them, with the
  // twice-listed label counted once.
  EXPECT_EQ(captured.walk.nodes, 12);
}

TEST(AtspiWalk, TargetsFindTheProgramByItsExecutableWithTheVersionBesideIt) {
  const pid_t pid = SharedPrograms::testProgram();
  AtspiMeetingAccessibility bus;
  // The version is searched off the main thread: listed without it until the search ends.
  std::vector<MeetingTarget> targets;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls for up to 10 s, stopping as soon as nothing is found or the first target has gained its
  // version.
  do {
    targets = bus.targets(watchedLinuxAppIds(MeetingApp::zoom), linuxExecutables(MeetingApp::zoom));
    if (targets.empty() || targets[0].appVersion) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(targets, (std::vector<MeetingTarget>{
                         {pid, "zoom", std::string(SharedPrograms::kTestProgramVersion)}}));
  // The test program does not match the teams ids or executables.
  EXPECT_TRUE(
      bus.targets(watchedLinuxAppIds(MeetingApp::teams), linuxExecutables(MeetingApp::teams))
          .empty());
}

TEST(AtspiWalk, AStoppedProgramCostsAtMostOneTimeOutPerLookAndTheWatchGoesOn) {
  const pid_t pid = SharedPrograms::testProgram();
  AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.isTrusted());
  const auto reader =
      bus.reader({pid, "zoom", std::nullopt}, MeetingAdapters::adapter(MeetingApp::zoom));
  // A roomy budget where the test needs windows: on a loaded machine 30 ms may not cover
  // the first round trips.
  constexpr MeetingWalkBudget kRoomy{4000, 2000.0, 128};
  ASSERT_FALSE(reader->read(kRoomy).windows.empty());

  // A stopped program answers nothing, so every request it gets waits out its time-out.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    // Resumes the program on scope exit, even if an assertion returns early.
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // Two looks check that the time-out cost does not build up across looks and that the reader
  // still counts the process as on the bus.
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look);
    const auto started = std::chrono::steady_clock::now();
    const MeetingRead read = reader->read(AXTreeReader::watchBudget);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(read.windows.empty());
    // The look's 30 ms, one 250 ms request time-out, and slack for a loaded machine.
    EXPECT_LT(took, 30ms + 250ms + 200ms);
    EXPECT_TRUE(reader->isOnBus());
  }
  ::kill(pid, SIGCONT);
  // Gives the resumed program time to answer again before the last read.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(reader->read(kRoomy).windows.empty());
}

TEST(AtspiWalk, TheBrowserPageGivesItsWebNodesAndNoTypedText) {
  const pid_t pid = SharedPrograms::browser();
  AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.isTrusted());
  // The browser builds its web tree once asked to; the page shows up a moment later.
  CapturedWindows captured;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Retries for up to 30 s, every 250 ms, until the page's list items show up.
  while (std::chrono::steady_clock::now() < deadline) {
    captured = bus.capture({pid, "google-chrome", std::nullopt}, kWholeTree, true);
    if (!withTitle(captured.windows, "Grace Hopper").empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  const struct {
    std::string title;
    std::string role;
    std::optional<std::string> id;
  } expected[] = {
      {"Participants", "AXList", "people"},         {"Ada Lovelace", "AXListItem", std::nullopt},
      {"Grace Hopper", "AXListItem", std::nullopt}, {"Join now", "AXButton", "join"},
      {"Chat message", "AXTextField", "chat"},      {"Editor", "AXTextArea", std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    // A list item's text also shows as its static-text child; the role tells them apart.
    auto nodes = withTitle(captured.windows, e.title);
    // Static-text children that repeat a list item's text are removed, leaving the one node of the
    // expected role.
    std::erase_if(nodes, [](const MeetingNode* node) { return node->role == "AXStaticText"; });
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->role, e.role);
    EXPECT_EQ(nodes[0]->id, e.id);
  }
  const auto list = withTitle(captured.windows, "Participants");
  ASSERT_EQ(list.size(), 1u);
  // The list holds exactly its two items.
  EXPECT_EQ(list[0]->children.size(), 2u);
  EXPECT_EQ(dump(captured.windows).find("secret-"), std::string::npos);
  // The capture asked the browser to build its web tree; restoring is expected to name exactly
  // this browser's pid.
  EXPECT_EQ(bus.restoreWebAccessibility(), std::vector<std::int32_t>{pid});
}

}  // namespace
}  // namespace pellora
