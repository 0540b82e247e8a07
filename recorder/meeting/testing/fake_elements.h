#pragma once

// Plain-value stand-ins for accessibility elements: a scriptable element table, a simulated
// clock, and a walker over them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/meeting/meeting_tree_walker.h"

namespace pellora::testing {

struct FakeElement {
  int id = 0;
  bool operator==(const FakeElement&) const = default;
};

}  // namespace pellora::testing

template <>
struct std::hash<pellora::testing::FakeElement> {
  std::size_t operator()(const pellora::testing::FakeElement& e) const noexcept {
    return std::hash<int>{}(e.id);
  }
};

namespace pellora::testing {

using FakeAttributes = ElementAttributes<FakeElement>;

// Elements by id; an id without an entry cannot be read. Counts attribute reads.
struct FakeTree {
  std::map<int, FakeAttributes> elements;
  mutable int reads = 0;

  // Adds a readable element with the given role and children; returns it for chaining texts.
  FakeAttributes& add(int id, std::string role, std::vector<int> children = {}) {
    FakeAttributes& attributes = elements[id];
    attributes.role = std::move(role);
    for (int child : children) attributes.children.push_back({child});
    return attributes;
  }

  std::optional<FakeAttributes> operator()(const FakeElement& element) const {
    ++reads;
    const auto it = elements.find(element.id);
    if (it == elements.end()) return std::nullopt;
    return it->second;
  }
};

// Every reading returns the current time and then advances it by `stepNs`.
struct SimulatedClock {
  std::uint64_t nowNs = 0;
  std::uint64_t stepNs = 0;

  std::uint64_t operator()() {
    const std::uint64_t reading = nowNs;
    nowNs += stepNs;
    return reading;
  }
};

using FakeWalker = MeetingTreeWalker<FakeElement>;

inline FakeWalker makeWalker(const FakeTree& tree, SimulatedClock& clock,
                             MeetingWalkBudget budget = {}) {
  return FakeWalker(
      budget, [&tree](const FakeElement& e) { return tree(e); }, [&clock] { return clock(); });
}

inline std::function<std::vector<FakeElement>()> roots(std::vector<int> ids) {
  return [ids] {
    std::vector<FakeElement> out;
    for (int id : ids) out.push_back({id});
    return out;
  };
}

}  // namespace pellora::testing
