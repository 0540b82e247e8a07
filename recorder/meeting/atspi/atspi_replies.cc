#include "recorder/meeting/atspi/atspi_replies.h"

#include <array>
#include <cctype>
#include <string_view>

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

bool isDocument(std::uint32_t role) {
  return role == kDocumentFrame || role == kDocumentSpreadsheet || role == kDocumentPresentation ||
         role == kDocumentText || role == kDocumentWeb || role == kDocumentEmail;
}

// The nearest name the adapters know from the other platform; empty for none.
std::string_view nearestName(std::uint32_t role) {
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

// A string of a variant that holds one ("s"), else nothing; empty strings are absent.
std::optional<std::string> stringOf(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  gsize length = 0;
  const gchar* text = g_variant_get_string(value, &length);
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

// The single child of a reply tuple when it has exactly one of type .
GVariant* onlyChild(GVariant* reply, const GVariantType* type) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(reply) != 1) {
    return nullptr;
  }
  GVariant* child = g_variant_get_child_value(reply, 0);
  if (!g_variant_is_of_type(child, type)) {
    g_variant_unref(child);
    return nullptr;
  }
  return child;
}

std::optional<StateSet> parseStates(GVariant* reply) {
  GVariant* words = onlyChild(reply, G_VARIANT_TYPE("au"));
  if (words == nullptr) return std::nullopt;
  StateSet states;
  gsize count = 0;
  const auto* data =
      static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
  for (gsize i = 0; i < count && i < 2; ++i) {
    states.bits |= static_cast<std::uint64_t>(data[i]) << (32 * i);
  }
  g_variant_unref(words);
  return states;
}

// One member of an a{sv} dictionary as a string.
std::optional<std::string> lookupString(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr) return std::nullopt;
  GVariant* value = g_variant_lookup_value(dictionary, key, nullptr);
  if (value == nullptr) return std::nullopt;
  auto text = stringOf(value);
  g_variant_unref(value);
  return text;
}

bool hasAttributes(GVariant* properties);

}  // namespace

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

MappedRole mapRole(std::uint32_t role, StateSet states) {
  const bool editable = states.has(State::editable);
  if (role == kEntry || role == kPasswordText) {
    return {"AXTextField",
            role == kPasswordText ? std::optional<std::string>("AXSecureTextField") : std::nullopt};
  }
  if (role == kComboBox) return {"AXComboBox", std::nullopt};
  if (role == kText && !states.has(State::readOnly)) {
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
  return {name ? "AX" + *name : std::string("AXUnknown"), sub};
}

std::optional<std::int32_t> parseChildCount(GVariant* properties) {
  GVariant* dictionary = onlyChild(properties, G_VARIANT_TYPE("a{sv}"));
  if (dictionary == nullptr) return std::nullopt;
  GVariant* count = g_variant_lookup_value(dictionary, "ChildCount", G_VARIANT_TYPE_INT32);
  g_variant_unref(dictionary);
  if (count == nullptr) return std::nullopt;
  const std::int32_t value = g_variant_get_int32(count);
  g_variant_unref(count);
  return value;
}

FollowUp followUp(GVariant* role, GVariant* state, GVariant* properties) {
  const auto number = parseUint(role);
  const auto states = parseStates(state);
  if (!number || !states) return {};
  const bool editable = MeetingNode::isEditableRole(mapRole(*number, *states).role);
  return {!editable && parseChildCount(properties) != 0, !hasAttributes(properties)};
}

namespace {
bool hasAttributes(GVariant* properties) {
  GVariant* dictionary = onlyChild(properties, G_VARIANT_TYPE("a{sv}"));
  if (dictionary == nullptr) return false;
  GVariant* member = g_variant_lookup_value(dictionary, "Attributes", nullptr);
  g_variant_unref(dictionary);
  if (member == nullptr) return false;
  g_variant_unref(member);
  return true;
}
}  // namespace

std::optional<std::uint32_t> parseUint(GVariant* reply) {
  GVariant* value = onlyChild(reply, G_VARIANT_TYPE_UINT32);
  if (value == nullptr) return std::nullopt;
  const std::uint32_t number = g_variant_get_uint32(value);
  g_variant_unref(value);
  return number;
}

std::vector<Element> parseChildren(GVariant* reply, std::string_view ownBus) {
  std::vector<Element> children;
  GVariant* list = onlyChild(reply, G_VARIANT_TYPE("a(so)"));
  if (list == nullptr) return children;
  const gsize count = g_variant_n_children(list);
  children.reserve(std::min<gsize>(count, kMaxChildren));
  for (gsize i = 0; i < count && children.size() < kMaxChildren; ++i) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get_child(list, i, "(&s&o)", &bus, &path);
    // "/org/a11y/atspi/null" is how the protocol writes "no object".
    if (std::string_view(path) == "/org/a11y/atspi/null") continue;
    Element child{bus, path};
    if (child.bus.empty()) child.bus = ownBus;
    if (child.bus.empty()) continue;
    children.push_back(std::move(child));
  }
  g_variant_unref(list);
  return children;
}

std::optional<ElementAttributes<Element>> parseElement(const ElementReplies& replies) {
  const auto role = parseUint(replies.role);
  const auto states = parseStates(replies.state);
  if (!role || !states) return std::nullopt;

  ElementAttributes<Element> attributes;
  MappedRole mapped = mapRole(*role, *states);
  const bool editable = MeetingNode::isEditableRole(mapped.role);
  attributes.role = std::move(mapped.role);
  attributes.subrole = std::move(mapped.subrole);

  GVariant* properties = onlyChild(replies.properties, G_VARIANT_TYPE("a{sv}"));
  attributes.title = lookupString(properties, "Name");
  attributes.description = lookupString(properties, "Description");
  attributes.help = lookupString(properties, "HelpText");
  const auto accessibleId = lookupString(properties, "AccessibleId");

  GVariant* dictionary = nullptr;
  if (properties != nullptr) {
    GVariant* member = g_variant_lookup_value(properties, "Attributes", nullptr);
    if (member != nullptr) {
      if (g_variant_is_of_type(member, G_VARIANT_TYPE("a{ss}"))) dictionary = g_variant_ref(member);
      g_variant_unref(member);
    }
    g_variant_unref(properties);
  }
  if (dictionary == nullptr) dictionary = onlyChild(replies.attributes, G_VARIANT_TYPE("a{ss}"));
  if (dictionary != nullptr) {
    const gchar* text = nullptr;
    if (g_variant_lookup(dictionary, "id", "&s", &text) && *text != '\0') attributes.id = text;
    // What the user typed never leaves the back end, not even on its way to being dropped.
    if (!editable && g_variant_lookup(dictionary, "valuetext", "&s", &text) && *text != '\0') {
      attributes.value = text;
    }
    g_variant_unref(dictionary);
  }
  if (!attributes.id) attributes.id = accessibleId;

  if (!editable) attributes.children = parseChildren(replies.children, replies.bus);
  return attributes;
}

}  // namespace pellora::atspi
