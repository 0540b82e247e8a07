#pragma once

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/meeting/meeting_node.h"
#include "recorder/meeting/meeting_tree_walker.h"
#include "recorder/meeting/meeting_walk_budget.h"

namespace pellora {

// The result of one read of a process's windows.
struct MeetingRead {
  enum class Kind {
    windows,    // a plain walk of all ordered windows
    discovery,  // a walk of all windows that also located the scope
    scoped,     // a walk of the remembered element only
  };

  Kind kind = Kind::windows;
  // For `scoped`: exactly one node, the remembered element's subtree.
  std::vector<MeetingNode> windows;
  MeetingTree::Walk walk;

  bool operator==(const MeetingRead&) const = default;
};

// Reads one process's windows so that, when the adapter names a scope, whole windows are
// walked only now and then: a discovery walk records the element behind each node and
// remembers the one the scope resolves to; later reads walk only that element's subtree until
// it cannot be read or the caller reports it no longer holds people. Discovery walks are at
// least `discoveryMilliseconds` long and at most one per `rediscoverySeconds`; in between, a
// reader without a remembered element falls back to plain walks.
//
// Generic over the element type, so the policy runs on plain values in tests. One reader per
// process, used from one thread (the main thread).
template <class Element>
class ScopedMeetingReader {
 public:
  // (budget, record paths) -> the walk of all ordered windows of the process.
  using WalkWindows = std::function<WalkedWindows<Element>(const MeetingWalkBudget&, bool)>;
  // (element, budget) -> the element's subtree as the single root, or nothing.
  using WalkElement = std::function<std::pair<std::optional<MeetingNode>, MeetingTree::Walk>(
      const Element&, const MeetingWalkBudget&)>;
  // Seconds on a monotonic clock.
  using Now = std::function<double()>;

  static constexpr double discoveryMilliseconds = 100.0;
  static constexpr double rediscoverySeconds = 30.0;

  ScopedMeetingReader(WalkWindows walkWindows, WalkElement walkElement, Now now)
      : walkWindows_(std::move(walkWindows)),
        walkElement_(std::move(walkElement)),
        now_(std::move(now)) {}

  MeetingRead read(const std::optional<MeetingScope>& scope, const MeetingWalkBudget& budget) {
    if (!scope) return plain(budget);
    if (cached_) {
      auto [node, walk] = walkElement_(*cached_, budget);
      if (node) return {MeetingRead::Kind::scoped, {std::move(*node)}, walk};
      cached_.reset();
    }
    if (lastDiscoveryAt_ + rediscoverySeconds <= now_()) {
      lastDiscoveryAt_ = now_();
      MeetingWalkBudget discovery = budget;
      discovery.maxMilliseconds = std::max(discovery.maxMilliseconds, discoveryMilliseconds);
      WalkedWindows<Element> walked = walkWindows_(discovery, true);
      if (const auto path = scope->resolve(walked.windows)) {
        const auto element = walked.elements.find(*path);
        if (element != walked.elements.end()) cached_ = element->second;
      }
      return {MeetingRead::Kind::discovery, std::move(walked.windows), walked.walk};
    }
    return plain(budget);
  }

  // The caller found no people in the scoped node: stop trusting the remembered element.
  void scopedReadFailed() { cached_.reset(); }

  const std::optional<Element>& cached() const { return cached_; }
  double lastDiscoveryAt() const { return lastDiscoveryAt_; }

 private:
  MeetingRead plain(const MeetingWalkBudget& budget) {
    WalkedWindows<Element> walked = walkWindows_(budget, false);
    return {MeetingRead::Kind::windows, std::move(walked.windows), walked.walk};
  }

  WalkWindows walkWindows_;
  WalkElement walkElement_;
  Now now_;
  std::optional<Element> cached_;
  // Minus infinity: the first read with a scope discovers at once, whatever the clock reads.
  double lastDiscoveryAt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace pellora
