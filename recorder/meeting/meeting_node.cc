/*
 * Builds nodes, lists their texts, redacts names and resolves scopes over MeetingNode trees.
 * Redaction orders the pairs once through orderPairs, then rewrites each present id, title,
 * description, value and help of a node and all its descendants. Whole-tree redaction shares that
 * single ordering between the windows and the note. A scope is resolved step by step: firstMatch
 * searches one level depth-first, its relative path is appended to the running path, and the next
 * step searches only the matched node's children.
 */
#include "recorder/meeting/meeting_node.h"

#include <algorithm>

#include "recorder/meeting/unicode_text.h"

namespace pellora {
namespace {

using OrderedPairs = std::vector<const std::pair<std::string, std::string>*>;

// Non-empty real texts only, longest first (by code points), ties in the given order, so a
// full name is replaced before a first name it contains.
OrderedPairs orderPairs(const RedactionPairs& pairs) {
  std::vector<std::pair<std::size_t, const std::pair<std::string, std::string>*>> sized;
  for (const auto& pair : pairs) {
    // Lengths are code points, not bytes, so accented names rank by visible length; "Anna Lee" (8)
    // is placed before "Anna" (4).
    if (!pair.first.empty()) sized.emplace_back(unicode::codePointCount(pair.first), &pair);
  }
  // Descending by length; stable, so pairs of equal length keep the caller's order.
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  OrderedPairs ordered;
  ordered.reserve(sized.size());
  for (const auto& entry : sized) ordered.push_back(entry.second);
  return ordered;
}

std::string redactOrdered(std::string_view text, const OrderedPairs& pairs) {
  // Each replacement runs on the previous one's output, so a placeholder that contains a later
  // pair's real text is rewritten too.
  std::string out(text);
  for (const auto* pair : pairs)
    out = unicode::replaceAllIgnoringCase(out, pair->first, pair->second);
  return out;
}

void redactOptional(std::optional<std::string>& text, const OrderedPairs& pairs) {
  if (text) *text = redactOrdered(*text, pairs);
}

void redactNode(MeetingNode& node, const OrderedPairs& pairs) {
  redactOptional(node.id, pairs);
  redactOptional(node.title, pairs);
  redactOptional(node.description, pairs);
  redactOptional(node.value, pairs);
  redactOptional(node.help, pairs);
  // Role and subrole are never passed on, so structure stays readable after redaction.
  for (MeetingNode& child : node.children) redactNode(child, pairs);
}

// Depth-first, pre-order search of `nodes`; the path is relative to `nodes`.
bool firstMatch(const std::vector<MeetingNode>& nodes, const NodeStep& step, NodePath& path,
                const MeetingNode*& found) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The index is pushed before testing so a match leaves the complete path behind; a miss in
    // this whole subtree pops it before the next sibling.
    path.push_back(i);
    if (step.matches(nodes[i])) {
      found = &nodes[i];
      return true;
    }
    // Children are searched before the next sibling, which makes the search pre-order: a matching
    // ancestor always wins over a matching descendant.
    if (firstMatch(nodes[i].children, step, path, found)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

bool MeetingNode::isEditableRole(std::string_view role) {
  return std::find(editableRoles.begin(), editableRoles.end(), role) != editableRoles.end();
}

MeetingNode MeetingNode::make(MeetingNode fields) {
  // An "Edit" node loses both its value and its children; a "Document" loses only its value.
  if (isEditableRole(fields.role)) {
    fields.value.reset();
    if (fields.role != "Document") fields.children.clear();
  }
  return fields;
}

std::vector<std::string_view> MeetingNode::texts() const& {
  std::vector<std::string_view> out;
  for (const auto* text : {&title, &description, &value, &help}) {
    if (*text) out.emplace_back(**text);
  }
  return out;
}

MeetingNode MeetingNode::redacted(const RedactionPairs& pairs) const {
  MeetingNode copy = *this;
  // The pairs are ordered once per call; only the copy changes, and this node stays as it was.
  redactNode(copy, orderPairs(pairs));
  return copy;
}

std::string MeetingNode::redact(std::string_view text, const RedactionPairs& pairs) {
  return redactOrdered(text, orderPairs(pairs));
}

MeetingTree MeetingTree::make(MeetingApp app, std::optional<std::string> appVersion,
                              std::chrono::sys_seconds capturedAt, std::optional<std::string> note,
                              Walk walk, std::vector<MeetingNode> windows) {
  MeetingTree tree;
  tree.app = app;
  tree.appVersion = std::move(appVersion);
  tree.capturedAt = capturedAt;
  tree.note = std::move(note);
  tree.walk = walk;
  tree.windows = std::move(windows);
  return tree;
}

MeetingTree MeetingTree::redacted(const RedactionPairs& pairs) const {
  const OrderedPairs ordered = orderPairs(pairs);
  MeetingTree copy = *this;
  for (MeetingNode& window : copy.windows) redactNode(window, ordered);
  redactOptional(copy.note, ordered);
  return copy;
}

bool NodeStep::matches(const MeetingNode& node) const {
  if (role && node.role != *role) return false;
  if (id && node.id != *id) return false;
  // A node with none of the four texts never matches a text condition.
  if (text) {
    const auto texts = node.texts();
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view candidate) {
      return unicode::containsIgnoringCase(candidate, *text);
    });
  }
  return true;
}

std::optional<NodePath> MeetingScope::resolve(const std::vector<MeetingNode>& windows) const {
  // An empty scope names no node, not the window list itself.
  if (steps.empty()) return std::nullopt;
  NodePath path;
  const std::vector<MeetingNode>* searched = &windows;
  for (const NodeStep& step : steps) {
    NodePath partial;
    const MeetingNode* found = nullptr;
    // Only the first match of each step is tried; when a later step fails beneath it, other
    // matches of earlier steps are not tried.
    if (!firstMatch(*searched, step, partial, found)) return std::nullopt;
    // The partial path is relative to the searched level; appending keeps the result absolute, so
    // [0, 2] followed by [1] becomes [0, 2, 1].
    path.insert(path.end(), partial.begin(), partial.end());
    searched = &found->children;
  }
  return path;
}

std::optional<MeetingNode> MeetingScope::node(const std::vector<MeetingNode>& windows) const {
  const auto path = resolve(windows);
  if (!path) return std::nullopt;
  const std::vector<MeetingNode>* level = &windows;
  const MeetingNode* current = nullptr;
  // Each step pushes at least one index, so the path is non-empty and current is set before it is
  // dereferenced.
  for (std::size_t index : *path) {
    current = &(*level)[index];
    level = &current->children;
  }
  return *current;
}

}  // namespace pellora
