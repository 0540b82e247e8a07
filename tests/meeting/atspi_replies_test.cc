#include "recorder/meeting/atspi/atspi_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "recorder/common/glib_ptr.h"

namespace pellora::atspi {
namespace {

constexpr std::uint32_t kPushButton = 43, kEntry = 79, kPasswordText = 40, kText = 61,
                        kComboBox = 11, kDocumentWeb = 95, kSection = 85, kFrame = 23,
                        kArticle = 109, kLabel = 29;

StateSet states(std::initializer_list<State> list) {
  StateSet set;
  for (State state : list) set.bits |= std::uint64_t{1} << static_cast<std::uint32_t>(state);
  return set;
}

GVariantPtr parse(const char* text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  GErrorPtr owned(error);
  EXPECT_NE(value, nullptr) << text << ": " << (error ? error->message : "");
  return adoptVariant(value);
}

TEST(AtspiRoles, MapToTheNamesTheAdaptersAndTheEditableRuleUse) {
  const struct {
    std::uint32_t role;
    StateSet states;
    MappedRole expected;
  } cases[] = {
      {kEntry, {}, {"AXTextField", std::nullopt}},
      {kEntry, states({State::readOnly}), {"AXTextField", std::nullopt}},
      {kPasswordText, {}, {"AXTextField", "AXSecureTextField"}},
      {kText, states({State::editable, State::singleLine}), {"AXTextField", std::nullopt}},
      {kText, states({State::multiLine}), {"AXTextArea", std::nullopt}},
      {kText, states({State::readOnly}), {"AXStaticText", std::nullopt}},
      {kComboBox, {}, {"AXComboBox", std::nullopt}},
      {kDocumentWeb, states({State::editable}), {"Document", std::nullopt}},
      {kDocumentWeb, {}, {"AXWebArea", std::nullopt}},
      // A rich-text editor: any editable object is typed content.
      {kSection, states({State::editable}), {"AXTextArea", std::nullopt}},
      {kSection, states({State::editable, State::singleLine}), {"AXTextField", std::nullopt}},
      {kSection, {}, {"AXGroup", std::nullopt}},
      {kPushButton, {}, {"AXButton", std::nullopt}},
      {kFrame, {}, {"AXWindow", "AXStandardWindow"}},
      {kLabel, {}, {"AXStaticText", std::nullopt}},
      {kArticle, {}, {"AXArticle", std::nullopt}},
      {5000, {}, {"AXUnknown", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(mapRole(c.role, c.states), c.expected);
  }
  EXPECT_EQ(roleName(kPushButton), "PushButton");
  EXPECT_EQ(roleName(130), std::nullopt);
}

// Canned replies of one element; each case spoils some of them.
struct Replies {
  std::string role = "(uint32 43,)";
  std::string state = "([uint32 0, 0],)";
  std::string properties =
      "({'Name': <'Join'>, 'Description': <''>, 'AccessibleId': <'join-button'>, "
      "'HelpText': <'Joins the call'>, 'ChildCount': <2>},)";
  std::string children = "([(':1.5', objectpath '/a/1'), ('', objectpath '/a/2')],)";
  std::string attributes = "({'valuetext': 'Ready', 'toolkit': 'gtk'},)";

  std::optional<ElementAttributes<Element>> parsed() const {
    const GVariantPtr values[] = {parse(role.c_str()), parse(state.c_str()),
                                  parse(properties.c_str()), parse(children.c_str()),
                                  parse(attributes.c_str())};
    return parseElement({values[0].get(), values[1].get(), values[2].get(), values[3].get(),
                         values[4].get(), ":1.5"});
  }
};

TEST(AtspiReplies, AWellFormedElementGivesEveryAttribute) {
  const auto attributes = Replies{}.parsed();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->role, "AXButton");
  EXPECT_EQ(attributes->subrole, std::nullopt);
  EXPECT_EQ(attributes->id, "join-button");
  EXPECT_EQ(attributes->title, "Join");
  EXPECT_EQ(attributes->description, std::nullopt);
  EXPECT_EQ(attributes->help, "Joins the call");
  EXPECT_EQ(attributes->value, "Ready");
  // A child given without a bus name belongs to the element's own application.
  EXPECT_EQ(attributes->children, (std::vector<Element>{{":1.5", "/a/1"}, {":1.5", "/a/2"}}));

  Replies html;
  html.attributes = "({'id': 'people-list', 'valuetext': ''},)";
  const auto withHtmlId = html.parsed();
  ASSERT_TRUE(withHtmlId);
  EXPECT_EQ(withHtmlId->id, "people-list");
  EXPECT_EQ(withHtmlId->value, std::nullopt);

  // A browser's properties carry the object attributes: they are the ones read.
  Replies browser;
  browser.properties =
      "({'Name': <'Join'>, 'Attributes': <{'id': 'join', 'valuetext': 'Ready'}>},)";
  browser.attributes = "({'id': 'other', 'valuetext': 'Other'},)";
  const auto fromProperties = browser.parsed();
  ASSERT_TRUE(fromProperties);
  EXPECT_EQ(fromProperties->id, "join");
  EXPECT_EQ(fromProperties->value, "Ready");
}

TEST(AtspiReplies, AnEditableElementKeepsNoValueAndNoChildren) {
  for (const std::string role : {"(uint32 79,)", "(uint32 40,)", "(uint32 85,)"}) {
    SCOPED_TRACE(role);
    Replies replies;
    replies.role = role;
    replies.state = "([uint32 128, 0],)";  // EDITABLE
    replies.attributes = "({'valuetext': 'typed secret'},)";
    const auto attributes = replies.parsed();
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(MeetingNode::isEditableRole(*attributes->role));
    EXPECT_EQ(attributes->value, std::nullopt);
    EXPECT_TRUE(attributes->children.empty());
  }
}

TEST(AtspiReplies, MalformedRepliesCostTheElementOrTheirFieldNeverMore) {
  const struct {
    std::string name;
    Replies replies;
    bool readable;
  } cases[] = {
      {"role of the wrong type", {.role = "('button',)"}, false},
      {"role missing", {.role = "()"}, false},
      {"state set of the wrong type", {.state = "([int32 1],)"}, false},
      {"two reply values", {.role = "(uint32 43, uint32 44)"}, false},
      {"properties of the wrong type", {.properties = "(['Name'],)"}, true},
      {"a name that is not text", {.properties = "({'Name': <42>},)"}, true},
      {"children of the wrong type", {.children = "([':1.5'],)"}, true},
      {"attributes of the wrong type", {.attributes = "({'id': <'x'>},)"}, true},
      {"short state set", {.state = "(@au [],)"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto attributes = c.replies.parsed();
    EXPECT_EQ(attributes.has_value(), c.readable);
  }
  const auto nameless = cases[5].replies.parsed();
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->title, std::nullopt);
  EXPECT_TRUE(cases[6].replies.parsed()->children.empty());

  // Failed calls (nullptr replies) leave an element unreadable only without role or state.
  const GVariantPtr role = parse("(uint32 43,)");
  const GVariantPtr state = parse("([uint32 0, 0],)");
  EXPECT_TRUE(parseElement({role.get(), state.get(), nullptr, nullptr, nullptr, ":1.5"}));
  EXPECT_FALSE(parseElement({role.get(), nullptr, nullptr, nullptr, nullptr, ":1.5"}));
}

TEST(AtspiReplies, ChildListsAreCappedAndSkipNullObjects) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
  g_variant_builder_add(&builder, "(so)", ":1.9", "/org/a11y/atspi/null");
  for (std::size_t i = 0; i < kMaxChildren + 500; ++i) {
    g_variant_builder_add(&builder, "(so)", ":1.9", ("/c/" + std::to_string(i)).c_str());
  }
  const GVariantPtr reply = adoptVariant(g_variant_new("(a(so))", &builder));
  const std::vector<Element> children = parseChildren(reply.get());
  ASSERT_EQ(children.size(), kMaxChildren);
  EXPECT_EQ(children.front(), (Element{":1.9", "/c/0"}));
  EXPECT_TRUE(parseChildren(nullptr).empty());
}

}  // namespace
}  // namespace pellora::atspi
