#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting/atspi/atspi_element.h"
#include "recorder/meeting/meeting_tree_walker.h"

// Turning AT-SPI replies into the walker's ElementAttributes. Pure: every function takes
// replies as GVariants (nullptr for a call that failed or timed out) and checks every type
// itself, so a program that answers with wrong types, absurd lists or nothing costs at most
// the element, never the walk.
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

// The replies of the calls made for one element. The Accessible properties of a browser carry
// the object attributes too ("Attributes", the dictionary GetAttributes answers); GetAttributes
// is only asked of toolkits whose properties lack them.
struct ElementReplies {
  GVariant* role = nullptr;        // GetRole: (u)
  GVariant* state = nullptr;       // GetState: (au)
  GVariant* properties = nullptr;  // Properties.GetAll("org.a11y.atspi.Accessible"): (a{sv})
  GVariant* children = nullptr;    // GetChildren: (a(so)); not asked when ChildCount is 0
  GVariant* attributes = nullptr;  // GetAttributes: (a{ss}); used when `properties` lack them
  std::string_view bus{};          // the element's own bus name, for children given without one
};

// Nothing when the role or the state set is missing or malformed (the element cannot be
// classified, so it cannot be read safely). Other failed replies leave their fields absent.
// Editable elements get no value and no children, whatever the replies hold.
std::optional<ElementAttributes<Element>> parseElement(const ElementReplies& replies);

// The (bus name, path) list of a GetChildren reply; entries that are not well-formed, null
// references and anything past kMaxChildren are left out. `ownBus` replaces an empty bus name
// (objects of the same application).
std::vector<Element> parseChildren(GVariant* reply, std::string_view ownBus = {});

// The element's "ChildCount" from its Accessible properties (a GetAll reply); nothing when the
// reply does not hold a well-formed one, so the children must be asked for.
std::optional<std::int32_t> parseChildCount(GVariant* properties);

// What the first replies of an element (role, state, Accessible properties) leave to ask.
struct FollowUp {
  bool children = false;    // readable, not editable, and ChildCount not 0
  bool attributes = false;  // readable, and the properties hold no "Attributes"
  bool operator==(const FollowUp&) const = default;
};
FollowUp followUp(GVariant* role, GVariant* state, GVariant* properties);

// The unsigned integer of a reply of type (u); nothing for anything else.
std::optional<std::uint32_t> parseUint(GVariant* reply);

}  // namespace pellora::atspi
