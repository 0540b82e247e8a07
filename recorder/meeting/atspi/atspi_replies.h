#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting/atspi/atspi_element.h"
#include "recorder/meeting/meeting_tree_walker.h"

// Turning AT-SPI replies into the walker's ElementAttributes. Pure: every function reads the
// few fields it needs straight from a libdbus reply (nullptr for a call that failed or timed
// out) and checks every signature and variant type itself, so a program that answers with
// wrong types, absurd lists or nothing costs at most the element, never the walk.
namespace pellora::atspi {

// The AT-SPI states this back end looks at (bit numbers in GetState's two 32-bit words).
enum class State : std::uint32_t {
  editable = 7,
  multiLine = 17,
  singleLine = 26,
  readOnly = 43,
};

// A state set as GetState answers it: bit n of the 64-bit value is state n.
struct StateSet {
  std::uint64_t bits = 0;
  bool has(State state) const { return (bits >> static_cast<std::uint32_t>(state)) & 1u; }
};

// The most children taken from one element; more is a broken or hostile reply (no walk
// budget reaches it).
inline constexpr std::size_t kMaxChildren = 10000;

// The AT-SPI role name in UpperCamel ("PUSH_BUTTON" -> "PushButton"); nothing for numbers
// outside the enumeration.
std::optional<std::string> roleName(std::uint32_t role);

// The role and subrole the adapters and the editable rule read. An element with the EDITABLE
// state always gets an editable role, whatever its AT-SPI role.
struct MappedRole {
  std::string role;
  std::optional<std::string> subrole;
  bool operator==(const MappedRole&) const = default;
};
MappedRole mapRole(std::uint32_t role, StateSet states);

// The object attributes the reader uses (GetAttributes' a{ss}, or the "Attributes" member of a
// browser's Accessible properties); empty texts are absent.
struct ObjectAttributes {
  std::optional<std::string> id;
  std::optional<std::string> valueText;  // "valuetext"
  bool operator==(const ObjectAttributes&) const = default;
};

// The members of the Accessible properties the reader uses. A member of the wrong type is
// absent, and so is an empty text; of a member given twice, the first counts.
struct AccessibleProperties {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> help;  // "HelpText"
  std::optional<std::string> accessibleId;
  std::optional<std::int32_t> childCount;
  // "Attributes" is a member, of whatever type: GetAttributes need not be asked. Its values
  // when it is the a{ss} that GetAttributes answers.
  bool hasAttributes = false;
  std::optional<ObjectAttributes> attributes;
  bool operator==(const AccessibleProperties&) const = default;
};

// Each reads one reply of exactly the signature named; nothing for any other reply, or for
// nullptr.
std::optional<std::uint32_t> parseUint(DBusMessage* reply);               // (u)
std::optional<std::string> parseString(DBusMessage* reply);               // (s)
std::optional<StateSet> parseStates(DBusMessage* reply);                  // (au)
std::optional<AccessibleProperties> parseProperties(DBusMessage* reply);  // (a{sv})
std::optional<ObjectAttributes> parseAttributes(DBusMessage* reply);      // (a{ss})

// The (bus name, path) list of a GetChildren reply (a(so); nothing for any other signature);
// null references and anything past kMaxChildren are left out. `ownBus` replaces an empty bus
// name (objects of the same application).
std::vector<Element> parseChildren(DBusMessage* reply, std::string_view ownBus = {});

// What an element's first replies say: its role (GetRole, or the one read before), its state
// set (GetState) and its Accessible properties (Properties.GetAll). Enough to know what else to
// ask, and with those replies to describe the element.
struct FirstReplies {
  std::optional<std::uint32_t> role;
  std::optional<StateSet> states;
  std::optional<AccessibleProperties> properties;
};

// What the first replies of an element leave to ask.
struct FollowUp {
  bool children = false;    // readable, not editable, and ChildCount not 0
  bool attributes = false;  // readable, and the properties hold no "Attributes"
  bool operator==(const FollowUp&) const = default;
};
FollowUp followUp(const FirstReplies& first);

// The element, from its first replies and the GetChildren (a(so)) and GetAttributes (a{ss})
// replies (nullptr when not asked or failed; the properties' own "Attributes" go before
// GetAttributes'). `bus` is the element's own bus name, for children given without one.
// Nothing when the role or the state set is missing: the element cannot be classified, so it
// cannot be read safely. Other failed replies leave their fields absent. Editable elements get
// no value and no children, whatever the replies hold.
std::optional<ElementAttributes<Element>> parseElement(FirstReplies first, DBusMessage* children,
                                                       DBusMessage* attributes,
                                                       std::string_view bus);

}  // namespace pellora::atspi
