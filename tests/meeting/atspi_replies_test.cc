/*
 * Checks the parsers that turn AT-SPI D-Bus replies into one element's attributes. Canned replies
 * written as GVariant text become messages through reply(). The role, state and properties replies
 * go to parseUint, parseStates and parseProperties, and are then combined with the children and
 * attributes replies in parseElement. mapRole turns a numeric role and a state set into the role
 * names the adapters use. The tests fix which malformed or failed replies lose the whole element
 * (a role or a state set) and which lose only one field, how editable elements drop their value
 * and children, how child lists are capped and filtered, and which follow-up calls followUp
 * requests.
 */
#include "recorder/meeting/atspi/atspi_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "recorder/meeting/atspi/testing/dbus_messages.h"

namespace pellora::atspi {
namespace {

// Numeric AT-SPI roles, passed to mapRole as plain uint32 values, the same form the role reply
// carries.
constexpr std::uint32_t kPushButton = 43, kEntry = 79, kPasswordText = 40, kText = 61,
                        kComboBox = 11, kDocumentWeb = 95, kSection = 85, kFrame = 23,
                        kArticle = 109, kLabel = 29;

// Each listed State sets the bit at its own numeric value in a 64-bit word, so a state of value 7
// sets 1 << 7 = 128.
StateSet states(std::initializer_list<State> list) {
  StateSet set;
  for (State state : list) set.bits |= std::uint64_t{1} << static_cast<std::uint32_t>(state);
  return set;
}

// A reply whose arguments are written in GVariant text; nullptr (a call that failed) for "".
dbus::MessagePtr reply(const std::string& text) {
  // A blank text stands for a failed call, so a case can spoil a reply by emptying it; the parsers
  // then receive nullptr and must accept it.
  return text.empty() ? nullptr : testing::methodReturn(text);
}

// The state set changes the mapping for some roles only. A text object is a field when
// single-line, an area when multi-line and static text when read-only, while an entry stays a
// field even when read-only. An editable web document maps to "Document" instead of AXWebArea. An
// unknown role such as 5000 falls back to AXUnknown.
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
    // Tags any failure inside the loop with the role number of its case.
    SCOPED_TRACE(c.role);
    EXPECT_EQ(mapRole(c.role, c.states), c.expected);
  }
  // Unlike mapRole, roleName has no fallback: a value it does not know, such as 130, gives
  // nullopt.
  EXPECT_EQ(roleName(kPushButton), "PushButton");
  EXPECT_EQ(roleName(130), std::nullopt);
}

// Canned replies of one element; each case spoils some of them.
struct Replies {
  // The defaults form a well-formed push button: role 43 is kPushButton, no state bit is set,
  // ChildCount is 2, and the second child has an empty bus name. Cases override single fields with
  // designated initializers.
  std::string role = "(uint32 43,)";
  std::string state = "([uint32 0, 0],)";
  std::string properties =
      "({'Name': <'Join'>, 'Description': <''>, 'AccessibleId': <'join-button'>, "
      "'HelpText': <'Joins the call'>, 'ChildCount': <2>},)";
  std::string children = "([(':1.5', objectpath '/a/1'), ('', objectpath '/a/2')],)";
  std::string attributes = "({'valuetext': 'Ready', 'toolkit': 'gtk'},)";

  // These are the three replies that parseElement and followUp both see before children and
  // attributes are requested.
  FirstReplies first() const {
    return {parseUint(reply(role).get()), parseStates(reply(state).get()),
            parseProperties(reply(properties).get())};
  }
  std::optional<ElementAttributes<Element>> parsed() const {
    // ":1.5" is the bus name of the element's own application; a child listed with an empty bus
    // name takes this name.
    return parseElement(first(), reply(children).get(), reply(attributes).get(), ":1.5");
  }
};

TEST(AtspiReplies, AWellFormedElementGivesEveryAttribute) {
  const auto attributes = Replies{}.parsed();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->role, "AXButton");
  EXPECT_EQ(attributes->subrole, std::nullopt);
  EXPECT_EQ(attributes->id, "join-button");
  EXPECT_EQ(attributes->title, "Join");
  // An empty Description reply gives no description rather than an empty string.
  EXPECT_EQ(attributes->description, std::nullopt);
  EXPECT_EQ(attributes->help, "Joins the call");
  EXPECT_EQ(attributes->value, "Ready");
  // A child given without a bus name belongs to the element's own application.
  EXPECT_EQ(attributes->children, (std::vector<Element>{{":1.5", "/a/1"}, {":1.5", "/a/2"}}));

  Replies html;
  // The 'id' object attribute wins over the AccessibleId property, which still says "join-button"
  // here, and an empty valuetext gives no value.
  html.attributes = "({'id': 'people-list', 'valuetext': ''},)";
  const auto withHtmlId = html.parsed();
  ASSERT_TRUE(withHtmlId);
  EXPECT_EQ(withHtmlId->id, "people-list");
  EXPECT_EQ(withHtmlId->value, std::nullopt);

  // A browser's properties carry the object attributes: they are the ones read.
  Replies browser;
  // When the properties reply carries Attributes, those are used and the separate GetAttributes
  // reply ("other") is ignored.
  browser.properties =
      "({'Name': <'Join'>, 'Attributes': <{'id': 'join', 'valuetext': 'Ready'}>},)";
  browser.attributes = "({'id': 'other', 'valuetext': 'Other'},)";
  const auto fromProperties = browser.parsed();
  ASSERT_TRUE(fromProperties);
  EXPECT_EQ(fromProperties->id, "join");
  EXPECT_EQ(fromProperties->value, "Ready");
}

TEST(AtspiReplies, AnEditableElementKeepsNoValueAndNoChildren) {
  // Roles 79, 40 and 85 are kEntry, kPasswordText and kSection. With the editable bit set, each
  // maps to an editable role, even the section.
  for (const std::string role : {"(uint32 79,)", "(uint32 40,)", "(uint32 85,)"}) {
    SCOPED_TRACE(role);
    Replies replies;
    replies.role = role;
    replies.state = "([uint32 128, 0],)";  // EDITABLE
    replies.attributes = "({'valuetext': 'typed secret'},)";
    const auto attributes = replies.parsed();
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(MeetingNode::isEditableRole(*attributes->role));
    // Typed text must not be recorded, so the valuetext "typed secret" is dropped, and the
    // children list is left empty.
    EXPECT_EQ(attributes->value, std::nullopt);
    EXPECT_TRUE(attributes->children.empty());
  }
}

// Only a role or state reply of the wrong shape makes the element unreadable. A reply holding two
// values counts as the wrong shape, while an empty state array is still accepted.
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
  // The indexes pick "a name that is not text" and "children of the wrong type": the element
  // survives, but only without its title or its children. Reordering the cases changes what these
  // lines check.
  const auto nameless = cases[5].replies.parsed();
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->title, std::nullopt);
  EXPECT_TRUE(cases[6].replies.parsed()->children.empty());

  // Failed calls (nullptr replies) leave an element unreadable only without role or state.
  EXPECT_TRUE((Replies{.properties = "", .children = "", .attributes = ""}.parsed()));
  EXPECT_FALSE((Replies{.state = ""}.parsed()));
}

TEST(AtspiReplies, ChildListsAreCappedAndSkipNullObjects) {
  // The reply is built with libdbus directly because it holds kMaxChildren + 501 entries: the null
  // object at i == 0, then /c/0 to /c/(kMaxChildren + 499).
  const dbus::MessagePtr message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  DBusMessageIter iter, list;
  dbus_message_iter_init_append(message.get(), &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(so)", &list);
  for (std::size_t i = 0; i <= kMaxChildren + 500; ++i) {
    const std::string path = i == 0 ? "/org/a11y/atspi/null" : "/c/" + std::to_string(i - 1);
    const char* bus = ":1.9";
    // dbus_message_iter_append_basic takes the address of a char* variable, which is why the
    // strings are held in named locals.
    const char* text = path.c_str();
    DBusMessageIter child;
    dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &child);
    dbus_message_iter_append_basic(&child, DBUS_TYPE_STRING, &bus);
    dbus_message_iter_append_basic(&child, DBUS_TYPE_OBJECT_PATH, &text);
    dbus_message_iter_close_container(&list, &child);
  }
  dbus_message_iter_close_container(&iter, &list);
  const std::vector<Element> children = parseChildren(message.get());
  // After the null object is skipped, kMaxChildren + 500 children remain. Only the first
  // kMaxChildren are kept, starting at /c/0.
  ASSERT_EQ(children.size(), kMaxChildren);
  EXPECT_EQ(children.front(), (Element{":1.9", "/c/0"}));
  // A failed call (nullptr) gives an empty list.
  EXPECT_TRUE(parseChildren(nullptr).empty());
}

// The element in one line: its role, each field it has, its children; or "unreadable".
std::string summary(const std::optional<ElementAttributes<Element>>& element) {
  // Renders the element as one line, so each case compares a single string.
  if (!element) return "unreadable";
  std::string line = element->role.value_or("?");
  if (element->subrole) line += "/" + *element->subrole;
  // The fields print in a fixed order and an absent one is omitted, so losing a field shows up as
  // a missing "name=" token.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"id", &element->id},     {"title", &element->title}, {"description", &element->description},
      {"help", &element->help}, {"value", &element->value},
  };
  for (const auto& [name, field] : fields) {
    if (*field) line += std::string(" ") + name + "=" + **field;
  }
  // Bus and path are joined without a separator: ":1.5" and "/c" give ":1.5/c".
  for (const Element& child : element->children) line += " " + child.bus + child.path;
  return line;
}

// Every field is read only where it has its own type and shape: anything else in its place,
// however it is wrapped, is absent, and only a role or a state set out of shape costs the
// element. Each case spoils one reply of a small well-formed element.
TEST(AtspiReplies, EachFieldIsReadOnlyInItsOwnShape) {
  // A short element, so that each spoiled case changes only a few tokens of its line.
  const Replies small{.properties = "({'Name': <'Join'>, 'AccessibleId': <'j'>},)",
                      .children = "([('', objectpath '/c')],)",
                      .attributes = "({'valuetext': 'On'},)"};
  const std::string fine = "AXButton id=j title=Join value=On :1.5/c";
  const std::string childless = "AXButton id=j title=Join value=On";
  const std::string nameless = "AXButton id=j value=On :1.5/c";
  const struct {
    const char* name;
    // A pointer to a data member, so each case names the one reply it replaces in a copy of small.
    std::string Replies::*reply;
    const char* text;
    std::string expected;
  } cases[] = {
      {"role in a variant", &Replies::role, "(<uint32 43>,)", "unreadable"},
      {"role of 64 bits", &Replies::role, "(uint64 43,)", "unreadable"},
      {"states in a struct", &Replies::state, "(([uint32 0, 0],),)", "unreadable"},
      {"states of one word", &Replies::state, "([uint32 128],)", "AXTextArea id=j title=Join"},
      {"states of three words", &Replies::state, "([uint32 0, 0, 128],)", fine},
      {"name in a variant's variant", &Replies::properties, "({'Name': <<'Join'>>},)",
       "AXButton value=On :1.5/c"},
      {"name given twice", &Replies::properties, "({'Name': <'A'>, 'Name': <'B'>},)",
       "AXButton title=A value=On :1.5/c"},
      {"empty name", &Replies::properties, "({'Name': <''>, 'AccessibleId': <'j'>},)", nameless},
      {"properties in a variant", &Replies::properties, "(<{'AccessibleId': <'j'>}>,)",
       "AXButton value=On :1.5/c"},
      {"properties of texts", &Replies::properties, "({'AccessibleId': 'j'},)",
       "AXButton value=On :1.5/c"},
      {"attributes of variants", &Replies::properties, "({'Attributes': <{'id': <'x'>}>},)",
       "AXButton value=On :1.5/c"},
      {"attributes keyed by numbers", &Replies::attributes, "({1: 'On'},)",
       "AXButton id=j title=Join :1.5/c"},
      {"attributes given twice", &Replies::attributes, "({'valuetext': 'On', 'valuetext': 'X'},)",
       fine},
      {"children of texts", &Replies::children, "([(':1.5', '/c')],)", childless},
      {"children in a variant", &Replies::children, "(<[('', objectpath '/c')]>,)", childless},
      {"a null child", &Replies::children, "([('', objectpath '/org/a11y/atspi/null')],)",
       childless},
      {"another application's child", &Replies::children, "([(':1.7', objectpath '/d')],)",
       childless + " :1.7/d"},
  };
  // Checks first that the unspoiled element gives the full line, so each case's difference comes
  // from its spoiled reply alone.
  EXPECT_EQ(summary(small.parsed()), fine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replies spoiled = small;
    spoiled.*c.reply = c.text;
    EXPECT_EQ(summary(spoiled.parsed()), c.expected);
  }
}

// GetChildren is skipped only when ChildCount is a signed 0 (an unsigned 0 still asks) or the
// element is editable. GetAttributes is skipped when the properties carry Attributes of any type.
// Without a state set, neither call is made.
TEST(AtspiReplies, TheFirstRepliesAskForChildrenAndAttributesOnlyWhenTheyLeaveThemOpen) {
  const struct {
    std::string name;
    Replies replies;
    bool children;    // GetChildren is asked
    bool attributes;  // GetAttributes is asked
  } cases[] = {
      {"children counted, no attributes", {}, true, true},
      {"no children", {.properties = "({'ChildCount': <0>},)"}, false, true},
      {"an unsigned child count", {.properties = "({'ChildCount': <uint32 0>},)"}, true, true},
      {"attributes of any type", {.properties = "({'Attributes': <0>},)"}, true, false},
      {"properties that failed", {.properties = ""}, true, true},
      {"an editable element", {.role = "(uint32 79,)", .state = "([uint32 128, 0],)"}, false, true},
      {"no state set", {.state = ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(followUp(c.replies.first()), (FollowUp{c.children, c.attributes}));
  }
}

// A single value is read only from a reply holding exactly one argument of exactly that type.
// Another type, a second argument, an error reply or nullptr all give nullopt.
TEST(AtspiReplies, SingleValuesAreReadOnlyFromRepliesOfExactlyThatValue) {
  EXPECT_EQ(parseString(reply("('unix:path=/run/a11y',)").get()), "unix:path=/run/a11y");
  EXPECT_EQ(parseString(reply("(objectpath '/a',)").get()), std::nullopt);
  EXPECT_EQ(parseString(reply("('a', 'b')").get()), std::nullopt);
  EXPECT_EQ(parseUint(reply("(uint32 7,)").get()), 7u);
  EXPECT_EQ(parseUint(reply("(int32 7,)").get()), std::nullopt);
  EXPECT_EQ(parseUint(testing::errorReply().get()), std::nullopt);
  EXPECT_EQ(parseUint(nullptr), std::nullopt);
}

}  // namespace
}  // namespace pellora::atspi
