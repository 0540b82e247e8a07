#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/meeting_node.h"
#include "recorder/meeting/meeting_walk_budget.h"

// The budgeted walk of accessibility elements into MeetingNode values. Generic over the element
// type: a platform back end supplies elements (hashable, compared by platform identity), a
// function reading one element's attributes in one request, and a monotonic clock in
// nanoseconds that does not count suspend. Tests supply plain values and a simulated clock.
// Everything runs on the caller's thread; a walker holds no state between walks.
namespace pellora {

// The attributes of one element, read together. The back end reports absent texts as
// nullopt (the walker also treats empty texts as absent) and gives any element whose content
// the user edits one of MeetingNode::editableRoles, so that the walker never descends into it
// and never keeps its value.
template <class Element>
struct ElementAttributes {
  std::optional<std::string> role{};
  std::optional<std::string> subrole{};
  std::optional<std::string> id{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> value{};
  std::optional<std::string> help{};
  std::vector<Element> children{};

  bool operator==(const ElementAttributes&) const = default;
};

// The mutable state of one walk, shared by all of its visits.
template <class Element, class Hash = std::hash<Element>, class KeyEqual = std::equal_to<Element>>
struct WalkState {
  std::uint64_t startedAt = 0;  // clock reading, nanoseconds
  bool recordsPaths = false;
  std::int64_t nodes = 0;
  // Once set, nothing more is visited: the result is a depth-first prefix of the tree.
  bool truncated = false;
  // Every element met, readable or not, so cycles and shared elements yield one node.
  std::unordered_set<Element, Hash, KeyEqual> seen;
  // The element behind every produced node, when paths are recorded.
  std::map<NodePath, Element> elements;
};

// The result of one walk: one node per kept root, the statistics, and the path map (empty
// unless paths were recorded).
template <class Element>
struct WalkedWindows {
  std::vector<MeetingNode> windows{};
  MeetingTree::Walk walk;
  std::map<NodePath, Element> elements;
};

namespace walker_detail {
inline void dropEmpty(std::optional<std::string>& text) {
  if (text && text->empty()) text.reset();
}

// A node of the element's own attributes and the given children, with the editable-role rule
// applied.
template <class Element>
MeetingNode node(ElementAttributes<Element>&& attributes, std::vector<MeetingNode> children) {
  MeetingNode node;
  node.role = attributes.role && !attributes.role->empty() ? std::move(*attributes.role)
                                                           : std::string("AXUnknown");
  node.subrole = std::move(attributes.subrole);
  node.id = std::move(attributes.id);
  node.title = std::move(attributes.title);
  node.description = std::move(attributes.description);
  node.value = std::move(attributes.value);
  node.help = std::move(attributes.help);
  for (auto* text :
       {&node.subrole, &node.id, &node.title, &node.description, &node.value, &node.help}) {
    dropEmpty(*text);
  }
  node.children = std::move(children);
  return MeetingNode::make(std::move(node));
}
}  // namespace walker_detail

template <class Element, class Hash = std::hash<Element>, class KeyEqual = std::equal_to<Element>>
class MeetingTreeWalker {
 public:
  using Attributes = ElementAttributes<Element>;
  // Reads one element; nothing when it cannot be read.
  using AttributesFunction = std::function<std::optional<Attributes>(const Element&)>;
  // Monotonic nanoseconds.
  using Clock = std::function<std::uint64_t()>;
  using State = WalkState<Element, Hash, KeyEqual>;

  MeetingTreeWalker(MeetingWalkBudget budget, AttributesFunction attributes, Clock clock)
      : budget_(budget), attributes_(std::move(attributes)), clock_(std::move(clock)) {}

  const MeetingWalkBudget& budget() const { return budget_; }

  // Walks every root in order, depth-first, pre-order, until the roots are done or a limit is
  // hit. The time spent fetching the roots counts against the budget.
  WalkedWindows<Element> walk(const std::function<std::vector<Element>()>& roots,
                              bool recordsPaths) const {
    State state;
    state.startedAt = clock_();
    state.recordsPaths = recordsPaths;
    const std::vector<Element> rootElements = roots();
    WalkedWindows<Element> result;
    for (const Element& root : rootElements) {
      if (state.truncated) break;
      auto window = visit(root, NodePath{result.windows.size()}, 0, state);
      if (window) result.windows.push_back(std::move(*window));
    }
    // Unsigned difference: a clock reading never precedes startedAt on a monotonic clock.
    const std::uint64_t elapsed = clock_() - state.startedAt;
    result.walk = {state.nodes, std::round(static_cast<double>(elapsed) / 1e6 * 10) / 10,
                   state.truncated};
    result.elements = std::move(state.elements);
    return result;
  }

  // The subtree of one element, the element being the single root at depth 0, paths not
  // recorded. The node is absent when the element cannot be read (or the budget allows none).
  std::pair<std::optional<MeetingNode>, MeetingTree::Walk> walkElement(
      const Element& element) const {
    auto walked = walk([&] { return std::vector<Element>{element}; }, false);
    std::optional<MeetingNode> node;
    if (!walked.windows.empty()) node = std::move(walked.windows.front());
    return {std::move(node), walked.walk};
  }

 private:
  // Recursion depth is bounded by maxDepth and by maxNodes.
  std::optional<MeetingNode> visit(const Element& element, const NodePath& path, std::int64_t depth,
                                   State& state) const {
    if (state.truncated) return std::nullopt;
    const std::uint64_t now = clock_();
    const double elapsedMs = static_cast<double>(now - state.startedAt) / 1e6;
    // Written so that a NaN time limit stops the walk rather than never stopping it.
    if (state.nodes >= budget_.maxNodes || !(elapsedMs < budget_.maxMilliseconds) ||
        depth > budget_.maxDepth) {
      state.truncated = true;
      return std::nullopt;
    }
    if (!state.seen.insert(element).second) return std::nullopt;
    std::optional<Attributes> attributes = attributes_(element);
    if (!attributes) return std::nullopt;
    ++state.nodes;
    if (state.recordsPaths) state.elements.emplace(path, element);

    const std::optional<std::string>& role = attributes->role;
    std::vector<MeetingNode> children;
    // Editable elements hold what the user types: their children are never visited and their
    // value is dropped by the node's editable-role rule.
    if (!MeetingNode::isEditableRole(role ? *role : std::string_view())) {
      NodePath childPath = path;
      childPath.push_back(0);
      for (const Element& child : attributes->children) {
        if (state.truncated) break;
        childPath.back() = children.size();
        auto node = visit(child, childPath, depth + 1, state);
        if (node) children.push_back(std::move(*node));
      }
    }
    return walker_detail::node(std::move(*attributes), std::move(children));
  }

  MeetingWalkBudget budget_;
  AttributesFunction attributes_;
  Clock clock_;
};

namespace MeetingWindowOrder {
// The element-level twin of apply(): reads each window's own attributes, drops windows that
// cannot be read or that the adapter skips, and sorts the rest stably by priority, then by
// their position in `windows`.
template <class Element, class AttributesFunction>
std::vector<Element> elements(const std::vector<Element>& windows,
                              const AttributesFunction& attributes, const MeetingAdapter& adapter) {
  std::vector<std::pair<MeetingWindowPriority, const Element*>> ranked;
  ranked.reserve(windows.size());
  for (const Element& window : windows) {
    std::optional<ElementAttributes<Element>> read = attributes(window);
    if (!read) continue;
    const MeetingNode shallow = walker_detail::node(std::move(*read), {});
    const MeetingWindowPriority priority = adapter.windowPriority(shallow);
    if (priority != MeetingWindowPriority::skip) ranked.emplace_back(priority, &window);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Element> ordered;
  ordered.reserve(ranked.size());
  for (const auto& entry : ranked) ordered.push_back(*entry.second);
  return ordered;
}
}  // namespace MeetingWindowOrder

}  // namespace pellora
