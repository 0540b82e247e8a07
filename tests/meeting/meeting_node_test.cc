/*
 * Checks MeetingNode's construction rule for editable roles, the order of its text fields,
 * NodeStep matching, and how MeetingScope resolves a chain of steps over a list of windows. It
 * also checks redaction of single strings, of nodes and of a whole MeetingTree. The aggregate
 * order used throughout is role, subrole, id, title, description, value, help, children. The
 * windows() helper builds a small two-window tree shared by the scope cases.
 */
#include "recorder/meeting/meeting_node.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

// A node with only a role and an optional title; every other field is left empty.
MeetingNode leaf(std::string role, std::optional<std::string> title = std::nullopt) {
  MeetingNode node;
  node.role = std::move(role);
  node.title = std::move(title);
  return node;
}

// Traced from the cases: text areas, text fields, combo boxes and "Edit" lose both value and
// children, "Document" loses only its value, and any other role keeps both. isEditable holds
// exactly when the value was dropped.
TEST(MeetingNodeTest, MakeAppliesTheEditableRoleRule) {
  const struct {
    const char* role;
    bool keepsValue;
    bool keepsChildren;
  } cases[] = {
      {"AXTextArea", false, false}, {"AXTextField", false, false}, {"AXComboBox", false, false},
      {"Edit", false, false},       {"Document", false, true},     {"AXGroup", true, true},
      {"axtextfield", true, true},  // roles compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const MeetingNode node = MeetingNode::make(
        {c.role, "sub", "id", "title", "desc", "typed text", "help", {leaf("a"), leaf("b")}});
    EXPECT_EQ(node.value.has_value(), c.keepsValue);
    EXPECT_EQ(node.children.size(), c.keepsChildren ? 2u : 0u);
    // Fields other than value and children pass through make unchanged.
    EXPECT_EQ(node.title, "title");
    EXPECT_EQ(node.isEditable(), !c.keepsValue);
  }
}

TEST(MeetingNodeTest, TextsAreTitleDescriptionValueHelpWhenPresent) {
  MeetingNode onlyHelp = leaf("AXGroup");
  onlyHelp.help = "h";
  // Texts skip absent fields, so only help remains here.
  EXPECT_EQ(onlyHelp.texts(), std::vector<std::string_view>{"h"});

  const MeetingNode all{"AXGroup", "sub", "id", "t", "d", "v", "h", {}};
  // Order is title, description, value, help; role, subrole and id are never texts.
  EXPECT_EQ(all.texts(), (std::vector<std::string_view>{"t", "d", "v", "h"}));
  const MeetingNode bare = leaf("AXGroup");
  EXPECT_TRUE(bare.texts().empty());
}

// All the conditions given must hold. Role and id compare exactly, while text is a
// case-insensitive substring of any of the node's texts, accented letters included.
TEST(NodeStepTest, MatchesOnEveryGivenCondition) {
  MeetingNode node = leaf("AXRow");
  node.id = "person-1";
  node.description = "ÉLODIE MÜLLER, muted";
  const struct {
    const char* name;
    NodeStep step;
    bool matches;
  } cases[] = {
      {"empty step", {}, true},
      {"role exact", {.role = "AXRow"}, true},
      {"role differs in case", {.role = "axrow"}, false},
      {"id exact", {.id = "person-1"}, true},
      {"id differs", {.id = "person-2"}, false},
      {"text ignores case, non-ASCII too", {.text = "müller"}, true},
      {"text substring", {.text = "muted"}, true},
      {"text absent", {.text = "presenting"}, false},
      {"all conditions", {.role = "AXRow", .id = "person-1", .text = "élodie"}, true},
      {"one condition fails", {.role = "AXCell", .text = "élodie"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.step.matches(node), c.matches);
  }
  // An id condition fails on a node that has no id.
  EXPECT_FALSE(NodeStep{.id = "x"}.matches(leaf("AXRow")));
  EXPECT_FALSE(NodeStep{.text = ""}.matches(leaf("AXRow")));  // no texts, never a text match
}

// window 0: AXWindow "Call" -> (AXGroup "People" -> (AXRow "Ana", AXRow "Bo"), AXRow "Cy")
// window 1: AXWindow "People" -> (AXList)
std::vector<MeetingNode> windows() {
  MeetingNode people = leaf("AXGroup", "People");
  people.children = {leaf("AXRow", "Ana"), leaf("AXRow", "Bo")};
  MeetingNode call = leaf("AXWindow", "Call");
  call.children = {people, leaf("AXRow", "Cy")};
  MeetingNode second = leaf("AXWindow", "People");
  second.children = {leaf("AXList")};
  return {call, second};
}

// A NodePath is the window index followed by child indices. {0, 0, 0} is window "Call", its child
// 0 (group "People") and that group's child 0 (row "Ana"). Pre-order search reaches "Ana" before
// the later sibling "Cy".
TEST(MeetingScopeTest, ResolvesStepByStepBelowThePreviousMatch) {
  const struct {
    const char* name;
    std::vector<NodeStep> steps;
    std::optional<NodePath> path;
  } cases[] = {
      {"no steps", {}, std::nullopt},
      {"first match is depth-first, pre-order", {{.role = "AXRow"}}, NodePath{0, 0, 0}},
      {"two matching windows: the first wins", {{.role = "AXWindow"}}, NodePath{0}},
      {"the first window wins over a later window", {{.text = "people"}}, NodePath{0, 0}},
      {"second step searches below the first match",
       {{.text = "people"}, {.text = "bo"}},
       NodePath{0, 0, 1}},
      // "Cy" is a sibling of the matched group, not below it.
      {"second step does not leave the match", {{.text = "people"}, {.text = "cy"}}, std::nullopt},
      // Only the group itself has the text; the match is not searched again.
      {"second step does not match the first match itself",
       {{.role = "AXGroup"}, {.role = "AXGroup"}},
       std::nullopt},
      {"a step that finds nothing", {{.role = "AXWindow"}, {.role = "AXTable"}}, std::nullopt},
      {"window then list",
       {{.role = "AXWindow", .text = "people"}, {.role = "AXList"}},
       NodePath{1, 0}},
  };
  const auto tree = windows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty step list resolves to nothing, not to the root.
    const MeetingScope scope{c.steps};
    EXPECT_EQ(scope.resolve(tree), c.path);
    const auto node = scope.node(tree);
    // node() yields a node exactly when resolve() yields a path.
    EXPECT_EQ(node.has_value(), c.path.has_value());
  }
  const auto bo = MeetingScope{{{.text = "people"}, {.text = "bo"}}}.node(tree);
  ASSERT_TRUE(bo);
  // node() returns the node at the resolved path itself, here row "Bo".
  EXPECT_EQ(bo->title, "Bo");
}

TEST(MeetingNodeTest, RedactsLongestRealTextFirstIgnoringCase) {
  const RedactionPairs pairs = {
      {"Ana", "Person A"}, {"", "ignored"}, {"Ana Lima", "Person B"}, {"Zoë", "Person C"}};
  // The longest original goes first: "ana lima" becomes "Person B" before "Ana" is tried. With the
  // shorter pair first, the output would have read "Person A lima". The empty original is skipped.
  EXPECT_EQ(MeetingNode::redact("ana lima joined; later ANA spoke", pairs),
            "Person B joined; later Person A spoke");
  // Case folding covers non-ASCII letters: "ZOË" matches "Zoë".
  EXPECT_EQ(MeetingNode::redact("ZOË left", pairs), "Person C left");
  EXPECT_EQ(MeetingNode::redact("", pairs), "");

  // Later pairs see text inserted by earlier ones.
  EXPECT_EQ(MeetingNode::redact("Bob", {{"Bob", "Alan"}, {"Al", "X"}}), "Xan");

  MeetingNode node{"Ana",      "Ana", "row-ana", "Ana",
                   "Ana Lima", "Ana", "Ana",     {leaf("AXCell", "ana")}};
  // Role and subrole keep "Ana"; id, title, description, value, help and every child's texts are
  // redacted, including inside "row-ana".
  const MeetingNode redacted = node.redacted(pairs);
  const MeetingNode expected{"Ana",      "Ana",      "row-Person A", "Person A",
                             "Person B", "Person A", "Person A",     {leaf("AXCell", "Person A")}};
  EXPECT_EQ(redacted, expected);
}

TEST(MeetingTreeTest, RedactsWindowsAndNoteButNotTheMetadata) {
  // make takes the app, appVersion, capture time, note, walk as {nodes, ms, truncated} and
  // windows; schema and os are filled by make.
  MeetingTree tree = MeetingTree::make(MeetingApp::zoom, "Ana 6.0", std::chrono::sys_seconds{},
                                       "call with Ana", {3, 1.5, false}, {leaf("AXWindow", "Ana")});
  // redacted returns a new tree; appVersion, schema and walk are copied as they are.
  const MeetingTree redacted = tree.redacted({{"ana", "P1"}});
  EXPECT_EQ(redacted.note, "call with P1");
  EXPECT_EQ(redacted.windows[0].title, "P1");
  EXPECT_EQ(redacted.appVersion, "Ana 6.0");
  EXPECT_EQ(redacted.schema, MeetingTree::schemaName);
  EXPECT_EQ(redacted.walk, tree.walk);
  EXPECT_EQ(tree.windows[0].title, "Ana");  // the original is untouched
}

}  // namespace
}  // namespace pellora
