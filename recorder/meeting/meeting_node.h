#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder/meeting/meeting_app.h"

namespace pellora {

// The indexes leading from a window list to one node: the window's index, then the index of
// each child among its parent's kept children.
using NodePath = std::vector<std::size_t>;

// (real text, placeholder) pairs used to take people's names out of a tree before sharing it.
using RedactionPairs = std::vector<std::pair<std::string, std::string>>;

// One accessibility element as a value: its role, its optional texts and its kept children.
// Producers build nodes through make(), so typed text never survives in an editable node.
struct MeetingNode {
  std::string role{};
  std::optional<std::string> subrole{};
  std::optional<std::string> id{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> value{};
  std::optional<std::string> help{};
  std::vector<MeetingNode> children{};

  // Roles whose content the user types.
  static constexpr std::array<std::string_view, 5> editableRoles = {
      "AXTextField", "AXTextArea", "AXComboBox", "Edit", "Document"};

  // Applies the editable-role rule to `fields`: an editable node has no value; one that is not
  // a "Document" also has no children.
  static MeetingNode make(MeetingNode fields);

  static bool isEditableRole(std::string_view role);
  bool isEditable() const { return isEditableRole(role); }

  // title, description, value, help — those present, in that order. Views into this node.
  std::vector<std::string_view> texts() const&;
  std::vector<std::string_view> texts() const&& = delete;

  // A copy with every real text of `pairs` replaced in id, title, description, value and help,
  // recursively; role and subrole stay.
  MeetingNode redacted(const RedactionPairs& pairs) const;
  // One text redacted with `pairs`: longest real text first, case-insensitive, applied in turn.
  static std::string redact(std::string_view text, const RedactionPairs& pairs);

  bool operator==(const MeetingNode&) const = default;
};

// One capture of a meeting program's windows, as written to a tree dump.
struct MeetingTree {
  // Statistics of one walk.
  struct Walk {
    std::int64_t nodes = 0;
    double ms = 0;  // milliseconds spent, one decimal
    bool truncated = false;
    bool operator==(const Walk&) const = default;
  };

  static constexpr std::string_view schemaName = "pellora.meeting-tree.v1";
  // The system the capture was taken on.
  static constexpr std::string_view osName = "linux";

  std::string schema{schemaName};
  MeetingApp app = MeetingApp::teams;
  std::string os{osName};
  std::optional<std::string> appVersion{};
  // Dumps carry whole seconds, so the value holds no more.
  std::chrono::sys_seconds capturedAt{};
  std::optional<std::string> note{};
  Walk walk;
  std::vector<MeetingNode> windows{};

  static MeetingTree make(MeetingApp app, std::optional<std::string> appVersion,
                          std::chrono::sys_seconds capturedAt, std::optional<std::string> note,
                          Walk walk, std::vector<MeetingNode> windows);

  // A copy with the windows and the note redacted; the metadata and the walk stay.
  MeetingTree redacted(const RedactionPairs& pairs) const;

  bool operator==(const MeetingTree&) const = default;
};

// One step of a scope; every condition given must hold, a step with none matches any node.
struct NodeStep {
  std::optional<std::string> role{};  // exact, case-sensitive
  std::optional<std::string> id{};    // exact; a node without id never matches
  std::optional<std::string> text{};  // case-insensitive substring of one of the node's texts

  bool matches(const MeetingNode& node) const;
  bool operator==(const NodeStep&) const = default;
};

// Where an adapter expects the list of people: each step is searched depth-first among the
// descendants of the node the previous step matched (the first step among the windows).
struct MeetingScope {
  std::vector<NodeStep> steps;

  // The path from the window list to the node the last step matched; nothing when the scope
  // has no steps or any step finds nothing.
  std::optional<NodePath> resolve(const std::vector<MeetingNode>& windows) const;
  // A copy of the node at resolve()'s path.
  std::optional<MeetingNode> node(const std::vector<MeetingNode>& windows) const;

  bool operator==(const MeetingScope&) const = default;
};

}  // namespace pellora
