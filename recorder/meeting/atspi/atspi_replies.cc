/*
 * Turns libdbus replies to AT-SPI calls into the back end's values: role numbers into the other
 * platform's role names, state words into a StateSet, property and attribute dictionaries into
 * structs, and child references into Elements. Each parser gives nothing, or an empty list, for a
 * null reply or one whose signature differs from the expected one. Among duplicate keys, only the
 * first is kept. followUp decides from the first replies which further calls an element needs.
 * parseElement then combines all the replies, dropping the value and the children of editable
 * roles.
 */
#include "recorder/meeting/atspi/atspi_replies.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace pellora::atspi {

namespace {

// The AT-SPI role enumeration, in order: the index is the role number on the wire.
constexpr std::string_view kRoles[] = {
    "INVALID",
    "ACCELERATOR_LABEL",
    "ALERT",
    "ANIMATION",
    "ARROW",
    "CALENDAR",
    "CANVAS",
    "CHECK_BOX",
    "CHECK_MENU_ITEM",
    "COLOR_CHOOSER",
    "COLUMN_HEADER",
    "COMBO_BOX",
    "DATE_EDITOR",
    "DESKTOP_ICON",
    "DESKTOP_FRAME",
    "DIAL",
    "DIALOG",
    "DIRECTORY_PANE",
    "DRAWING_AREA",
    "FILE_CHOOSER",
    "FILLER",
    "FOCUS_TRAVERSABLE",
    "FONT_CHOOSER",
    "FRAME",
    "GLASS_PANE",
    "HTML_CONTAINER",
    "ICON",
    "IMAGE",
    "INTERNAL_FRAME",
    "LABEL",
    "LAYERED_PANE",
    "LIST",
    "LIST_ITEM",
    "MENU",
    "MENU_BAR",
    "MENU_ITEM",
    "OPTION_PANE",
    "PAGE_TAB",
    "PAGE_TAB_LIST",
    "PANEL",
    "PASSWORD_TEXT",
    "POPUP_MENU",
    "PROGRESS_BAR",
    "PUSH_BUTTON",
    "RADIO_BUTTON",
    "RADIO_MENU_ITEM",
    "ROOT_PANE",
    "ROW_HEADER",
    "SCROLL_BAR",
    "SCROLL_PANE",
    "SEPARATOR",
    "SLIDER",
    "SPIN_BUTTON",
    "SPLIT_PANE",
    "STATUS_BAR",
    "TABLE",
    "TABLE_CELL",
    "TABLE_COLUMN_HEADER",
    "TABLE_ROW_HEADER",
    "TEAROFF_MENU_ITEM",
    "TERMINAL",
    "TEXT",
    "TOGGLE_BUTTON",
    "TOOL_BAR",
    "TOOL_TIP",
    "TREE",
    "TREE_TABLE",
    "UNKNOWN",
    "VIEWPORT",
    "WINDOW",
    "EXTENDED",
    "HEADER",
    "FOOTER",
    "PARAGRAPH",
    "RULER",
    "APPLICATION",
    "AUTOCOMPLETE",
    "EDITBAR",
    "EMBEDDED",
    "ENTRY",
    "CHART",
    "CAPTION",
    "DOCUMENT_FRAME",
    "HEADING",
    "PAGE",
    "SECTION",
    "REDUNDANT_OBJECT",
    "FORM",
    "LINK",
    "INPUT_METHOD_WINDOW",
    "TABLE_ROW",
    "TREE_ITEM",
    "DOCUMENT_SPREADSHEET",
    "DOCUMENT_PRESENTATION",
    "DOCUMENT_TEXT",
    "DOCUMENT_WEB",
    "DOCUMENT_EMAIL",
    "COMMENT",
    "LIST_BOX",
    "GROUPING",
    "IMAGE_MAP",
    "NOTIFICATION",
    "INFO_BAR",
    "LEVEL_BAR",
    "TITLE_BAR",
    "BLOCK_QUOTE",
    "AUDIO",
    "VIDEO",
    "DEFINITION",
    "ARTICLE",
    "LANDMARK",
    "LOG",
    "MARQUEE",
    "MATH",
    "RATING",
    "TIMER",
    "STATIC",
    "MATH_FRACTION",
    "MATH_ROOT",
    "SUBSCRIPT",
    "SUPERSCRIPT",
    "DESCRIPTION_LIST",
    "DESCRIPTION_TERM",
    "DESCRIPTION_VALUE",
    "FOOTNOTE",
    "CONTENT_DELETION",
    "CONTENT_INSERTION",
    "MARK",
    "SUGGESTION",
    "PUSH_BUTTON_MENU",
};

// Wire numbers of the roles handled below; each equals its name's index in kRoles, e.g.
// kPushButton 43 is PUSH_BUTTON.
enum Role : std::uint32_t {
  kCheckBox = 7,
  kCheckMenuItem = 8,
  kColumnHeader = 10,
  kComboBox = 11,
  kDialog = 16,
  kFiller = 20,
  kFrame = 23,
  kImage = 27,
  kLabel = 29,
  kList = 31,
  kListItem = 32,
  kMenu = 33,
  kMenuBar = 34,
  kMenuItem = 35,
  kPageTab = 37,
  kPageTabList = 38,
  kPanel = 39,
  kPasswordText = 40,
  kPopupMenu = 41,
  kProgressBar = 42,
  kPushButton = 43,
  kRadioButton = 44,
  kRadioMenuItem = 45,
  kRowHeader = 47,
  kScrollBar = 48,
  kScrollPane = 49,
  kSlider = 51,
  kSpinButton = 52,
  kSplitPane = 53,
  kTable = 55,
  kTableCell = 56,
  kText = 61,
  kToggleButton = 62,
  kToolBar = 63,
  kTree = 65,
  kTreeTable = 66,
  kWindow = 69,
  kParagraph = 73,
  kApplication = 75,
  kEntry = 79,
  kDocumentFrame = 82,
  kHeading = 83,
  kSection = 85,
  kLink = 88,
  kTableRow = 90,
  kTreeItem = 91,
  kDocumentSpreadsheet = 92,
  kDocumentPresentation = 93,
  kDocumentText = 94,
  kDocumentWeb = 95,
  kDocumentEmail = 96,
  kListBox = 98,
  kGrouping = 99,
  kStatic = 116,
  kPushButtonMenu = 129,
};

// mapRole turns an editable document role into Document; a read-only one falls to nearestName,
// where only the web and frame documents get AXWebArea.
bool isDocument(std::uint32_t role) {
  return role == kDocumentFrame || role == kDocumentSpreadsheet || role == kDocumentPresentation ||
         role == kDocumentText || role == kDocumentWeb || role == kDocumentEmail;
}

// The nearest name the adapters know from the other platform; empty for none.
std::string_view nearestName(std::uint32_t role) {
  // Several roles share one name. Any role not listed returns empty, and mapRole then builds the
  // name from kRoles instead.
  switch (role) {
    case kFrame:
    case kWindow:
    case kDialog:
      return "AXWindow";
    case kPushButton:
    case kPushButtonMenu:
      return "AXButton";
    case kCheckBox:
    case kToggleButton:
      return "AXCheckBox";
    case kRadioButton:
      return "AXRadioButton";
    case kLabel:
    case kStatic:
      return "AXStaticText";
    case kList:
    case kListBox:
      return "AXList";
    case kTable:
      return "AXTable";
    case kTableRow:
    case kTreeItem:
      return "AXRow";
    case kTableCell:
      return "AXCell";
    case kColumnHeader:
    case kRowHeader:
      return "AXCell";
    case kTree:
    case kTreeTable:
      return "AXOutline";
    case kPanel:
    case kFiller:
    case kSection:
    case kGrouping:
    case kParagraph:
      return "AXGroup";
    case kScrollPane:
      return "AXScrollArea";
    case kScrollBar:
      return "AXScrollBar";
    case kSlider:
      return "AXSlider";
    case kSpinButton:
      return "AXIncrementor";
    case kProgressBar:
      return "AXProgressIndicator";
    case kMenuBar:
      return "AXMenuBar";
    case kMenu:
    case kPopupMenu:
      return "AXMenu";
    case kMenuItem:
    case kCheckMenuItem:
    case kRadioMenuItem:
      return "AXMenuItem";
    case kToolBar:
      return "AXToolbar";
    case kImage:
      return "AXImage";
    case kLink:
      return "AXLink";
    case kHeading:
      return "AXHeading";
    case kPageTabList:
      return "AXTabGroup";
    // A tab reads as a radio button; the AXTabButton subrole from subroleOf tells it apart.
    case kPageTab:
      return "AXRadioButton";
    case kSplitPane:
      return "AXSplitGroup";
    case kApplication:
      return "AXApplication";
    case kDocumentWeb:
    case kDocumentFrame:
      return "AXWebArea";
    default:
      return {};
  }
}

// A subrole exists for these four roles only, and mapRole uses it only after its text and editable
// cases have not applied.
std::optional<std::string_view> subroleOf(std::uint32_t role) {
  switch (role) {
    case kDialog:
      return "AXDialog";
    case kFrame:
      return "AXStandardWindow";
    case kToggleButton:
      return "AXToggle";
    case kPageTab:
      return "AXTabButton";
    default:
      return std::nullopt;
  }
}

// Readers of one reply's arguments. libdbus has validated every message it hands over
// (signatures, UTF-8, object paths), so only types and shapes are checked here.

// Starts `iter` at the reply's only argument when the reply has exactly `signature`.
bool onlyArgument(DBusMessage* reply, const char* signature, DBusMessageIter* iter) {
  // The whole signature is compared before an iterator is started, so the one argument is known to
  // have the expected type. A null reply (no answer) gives false.
  return reply != nullptr && dbus_message_has_signature(reply, signature) &&
         dbus_message_iter_init(reply, iter);
}

// Only for an iterator already on a string or object path; the text belongs to the message and
// lives only as long as it does.
const char* stringAt(DBusMessageIter* iter) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(iter, &text);
  return text;
}

// The string at `iter` (a variant's content), when it is one and not empty.
std::optional<std::string> nonEmptyString(DBusMessageIter* iter) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING) return std::nullopt;
  const char* text = stringAt(iter);
  // An empty string counts as absent, so no blank name, id or value is ever kept.
  if (*text == '\0') return std::nullopt;
  return std::string(text);
}

// The object attributes of the dictionary at `iter`; nothing unless it is an a{ss}.
std::optional<ObjectAttributes> readObjectAttributes(DBusMessageIter* iter) {
  // Anything but an array of dict entries, such as a variant holding a plain string, gives
  // nothing.
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(iter) != DBUS_TYPE_DICT_ENTRY) {
    return std::nullopt;
  }
  ObjectAttributes attributes;
  bool seenId = false, seenValue = false;
  DBusMessageIter entries;
  dbus_message_iter_recurse(iter, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    // Every entry of an array has the same type: the first one decides for all.
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return std::nullopt;
    const std::string_view key = stringAt(&entry);
    dbus_message_iter_next(&entry);
    // A non-string value makes the whole dictionary unreadable, not just this entry.
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return std::nullopt;
    // std::exchange sets the flag and returns its old value, so only the first id and the first
    // valuetext count; other keys are read past.
    if (key == "id" && !std::exchange(seenId, true)) {
      attributes.id = nonEmptyString(&entry);
    } else if (key == "valuetext" && !std::exchange(seenValue, true)) {
      attributes.valueText = nonEmptyString(&entry);
    }
  }
  // A dictionary with neither key still yields attributes, both of them unset.
  return attributes;
}

}  // namespace

// Converts the table's upper snake case to capitalised camel case, e.g. PUSH_BUTTON gives
// PushButton. Any number at or past the table's 130 entries gives nothing.
std::optional<std::string> roleName(std::uint32_t role) {
  if (role >= std::size(kRoles)) return std::nullopt;
  std::string name;
  bool upper = true;
  for (char c : kRoles[role]) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return name;
}

// The order of the checks decides the result. Entry, password and combo box roles come first
// whatever their states. Next, a TEXT role that is not read-only is a field, and an editable
// document is Document. Any other editable object becomes a field or an area depending on
// singleLine. Only then does the role's own name apply: role 61 with readOnly gives AXStaticText,
// 43 gives AXButton, and 70 gives AXExtended.
MappedRole mapRole(std::uint32_t role, StateSet states) {
  const bool editable = states.has(State::editable);
  if (role == kEntry || role == kPasswordText) {
    return {"AXTextField",
            role == kPasswordText ? std::optional<std::string>("AXSecureTextField") : std::nullopt};
  }
  if (role == kComboBox) return {"AXComboBox", std::nullopt};
  if (role == kText && !states.has(State::readOnly)) {
    // multiLine picks AXTextArea; otherwise AXTextField.
    return {states.has(State::multiLine) ? "AXTextArea" : "AXTextField", std::nullopt};
  }
  if (isDocument(role) && editable) return {"Document", std::nullopt};
  if (editable) {
    // Rich-text editors and other editable objects: typed content either way.
    return {states.has(State::singleLine) ? "AXTextField" : "AXTextArea", std::nullopt};
  }
  if (role == kText) return {"AXStaticText", std::nullopt};
  const std::string_view nearest = nearestName(role);
  const auto subrole = subroleOf(role);
  std::optional<std::string> sub = subrole ? std::optional<std::string>(*subrole) : std::nullopt;
  if (!nearest.empty()) return {std::string(nearest), sub};
  const auto name = roleName(role);
  // Roles outside the table become AXUnknown.
  return {name ? "AX" + *name : std::string("AXUnknown"), sub};
}

std::optional<std::uint32_t> parseUint(DBusMessage* reply) {
  DBusMessageIter iter;
  // A reply that is not exactly one uint32, an error reply included, gives nothing.
  if (!onlyArgument(reply, "u", &iter)) return std::nullopt;
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&iter, &value);
  return value;
}

std::optional<std::string> parseString(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!onlyArgument(reply, "s", &iter)) return std::nullopt;
  return std::string(stringAt(&iter));
}

std::optional<StateSet> parseStates(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!onlyArgument(reply, "au", &iter)) return std::nullopt;
  DBusMessageIter array;
  dbus_message_iter_recurse(&iter, &array);
  const dbus_uint32_t* words = nullptr;
  int count = 0;
  // words points into the message itself; the array is not copied.
  dbus_message_iter_get_fixed_array(&array, &words, &count);
  StateSet states;
  // Two words hold every state; a short set lacks the rest, a longer one adds none we read.
  for (int i = 0; i < count && i < 2; ++i) {
    // Word 0 fills bits 0 to 31, and word 1 is shifted into bits 32 to 63.
    states.bits |= static_cast<std::uint64_t>(words[i]) << (32 * i);
  }
  return states;
}

std::optional<AccessibleProperties> parseProperties(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!onlyArgument(reply, "a{sv}", &iter)) return std::nullopt;
  // One bit per key, so each key is taken from its first entry only.
  enum Seen : unsigned {
    kName = 1,
    kDescription = 2,
    kHelp = 4,
    kAccessibleId = 8,
    kChildCount = 16,
    kAttributes = 32,
  };
  unsigned seen = 0;
  // True the first time `member` is met.
  const auto first = [&seen](Seen member) {
    // exchange ORs the bit in and returns the old mask. With seen at 0b1, first(kName) is false
    // and first(kHelp) is true, and seen becomes 0b101.
    return (std::exchange(seen, seen | member) & member) == 0;
  };
  AccessibleProperties properties;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&iter, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    const std::string_view key = stringAt(&entry);
    dbus_message_iter_next(&entry);
    DBusMessageIter value;
    // Every value of an a{sv} dictionary is a variant, so its content is read through a recursed
    // iterator; nonEmptyString then rejects content of any other type.
    dbus_message_iter_recurse(&entry, &value);
    if (key == "Name" && first(kName)) {
      properties.name = nonEmptyString(&value);
    } else if (key == "Description" && first(kDescription)) {
      properties.description = nonEmptyString(&value);
    } else if (key == "HelpText" && first(kHelp)) {
      properties.help = nonEmptyString(&value);
    } else if (key == "AccessibleId" && first(kAccessibleId)) {
      properties.accessibleId = nonEmptyString(&value);
    } else if (key == "ChildCount" && first(kChildCount)) {
      // A ChildCount of any type other than int32 leaves childCount unset.
      if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_INT32) {
        dbus_int32_t count = 0;
        dbus_message_iter_get_basic(&value, &count);
        properties.childCount = count;
      }
    } else if (key == "Attributes" && first(kAttributes)) {
      // Marked present even when the dictionary inside cannot be read, so followUp asks for no
      // separate attributes call.
      properties.hasAttributes = true;
      properties.attributes = readObjectAttributes(&value);
    }
  }
  return properties;
}

std::optional<ObjectAttributes> parseAttributes(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!onlyArgument(reply, "a{ss}", &iter)) return std::nullopt;
  return readObjectAttributes(&iter);
}

std::vector<Element> parseChildren(DBusMessage* reply, std::string_view ownBus) {
  std::vector<Element> children;
  DBusMessageIter iter;
  if (!onlyArgument(reply, "a(so)", &iter)) return children;
  DBusMessageIter list;
  dbus_message_iter_recurse(&iter, &list);
  // Stops after kMaxChildren references, and the rest of the list is ignored.
  for (;
       dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT && children.size() < kMaxChildren;
       dbus_message_iter_next(&list)) {
    DBusMessageIter reference;
    dbus_message_iter_recurse(&list, &reference);
    const std::string_view bus = stringAt(&reference);
    dbus_message_iter_next(&reference);
    const std::string_view path = stringAt(&reference);
    // "/org/a11y/atspi/null" is how the protocol writes "no object".
    if (path == "/org/a11y/atspi/null") continue;
    // An empty bus name stands for the caller's own application. When ownBus is empty as well, the
    // reference is dropped.
    if (bus.empty() && ownBus.empty()) continue;
    children.push_back({std::string(bus.empty() ? ownBus : bus), std::string(path)});
  }
  return children;
}

// Without both role and states, nothing further is asked. The first flag asks for children unless
// the role is editable or ChildCount was 0; an unknown count, being nullopt, still asks. The
// second flag asks for attributes unless the properties reply carried them.
FollowUp followUp(const FirstReplies& first) {
  if (!first.role || !first.states) return {};
  const bool editable = MeetingNode::isEditableRole(mapRole(*first.role, *first.states).role);
  const std::optional<std::int32_t> childCount =
      first.properties ? first.properties->childCount : std::nullopt;
  return {!editable && childCount != 0, !first.properties || !first.properties->hasAttributes};
}

std::optional<ElementAttributes<Element>> parseElement(FirstReplies first, DBusMessage* children,
                                                       DBusMessage* attributes,
                                                       std::string_view bus) {
  // Role and states are both required; without either, no element is made.
  if (!first.role || !first.states) return std::nullopt;

  ElementAttributes<Element> element;
  MappedRole mapped = mapRole(*first.role, *first.states);
  const bool editable = MeetingNode::isEditableRole(mapped.role);
  element.role = std::move(mapped.role);
  element.subrole = std::move(mapped.subrole);

  // A missing properties reply leaves title, description and help unset.
  AccessibleProperties properties = std::move(first.properties).value_or(AccessibleProperties{});
  element.title = std::move(properties.name);
  element.description = std::move(properties.description);
  element.help = std::move(properties.help);

  // Attributes from the properties reply take precedence; the separate reply is parsed only when
  // they are absent or unreadable.
  std::optional<ObjectAttributes> objectAttributes =
      properties.attributes ? std::move(properties.attributes) : parseAttributes(attributes);
  if (objectAttributes) {
    element.id = std::move(objectAttributes->id);
    // What the user typed never leaves the back end, not even on its way to being dropped.
    if (!editable) element.value = std::move(objectAttributes->valueText);
  }
  // The AccessibleId property is used only when the object attributes gave no id.
  if (!element.id) element.id = std::move(properties.accessibleId);

  // Editable elements get no children, just as followUp asked for none.
  if (!editable) element.children = parseChildren(children, bus);
  return element;
}

}  // namespace pellora::atspi
