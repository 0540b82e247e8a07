#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/meeting_target.h"
#include "recorder/meeting/meeting_tree_walker.h"
#include "recorder/meeting/scoped_meeting_reader.h"

namespace pellora {

// What a platform back end provides to read one running process.
template <class Element>
struct MeetingAppPlatform {
  // The process's top-level window elements, in the platform's order.
  std::function<std::vector<Element>()> windows;
  // One element's attributes in one request; nothing when it cannot be read.
  typename MeetingTreeWalker<Element>::AttributesFunction attributes;
  // Monotonic nanoseconds that do not count suspend.
  std::function<std::uint64_t()> clockNs;
  // Runs before every walk of an adapter that uses the browser's web tree (switches it on).
  std::function<void()> switchOnWebAccessibility;
};

// Reads one running process of a meeting program for a watch: walks its windows in the
// adapter's order within the caller's budget and keeps the scoped reader's state (remembered
// element, time of the last discovery) from one poll to the next. One per process id, created
// when the process first shows up as a target; main thread only.
template <class Element, class Hash = std::hash<Element>, class KeyEqual = std::equal_to<Element>>
class MeetingAppReader {
 public:
  using Walker = MeetingTreeWalker<Element, Hash, KeyEqual>;

  MeetingAppReader(MeetingTarget target, const MeetingAdapter& adapter,
                   MeetingAppPlatform<Element> platform)
      : target_(std::move(target)),
        adapter_(adapter),
        platform_(std::move(platform)),
        reader_(
            [this](const MeetingWalkBudget& budget, bool recordsPaths) {
              prepare();
              return walker(budget).walk(
                  [this] {
                    return MeetingWindowOrder::elements(platform_.windows(), platform_.attributes,
                                                        adapter_);
                  },
                  recordsPaths);
            },
            [this](const Element& element, const MeetingWalkBudget& budget) {
              prepare();
              return walker(budget).walkElement(element);
            },
            [this] { return static_cast<double>(platform_.clockNs()) / 1e9; }) {}

  // The reader's functions refer to this object.
  MeetingAppReader(const MeetingAppReader&) = delete;
  MeetingAppReader& operator=(const MeetingAppReader&) = delete;

  const MeetingTarget& target() const { return target_; }

  MeetingRead read(const MeetingWalkBudget& budget) {
    return reader_.read(adapter_.scope(), budget);
  }

  // The adapter found no people in a scoped read: the next read does not trust the element.
  void scopedReadFailed() { reader_.scopedReadFailed(); }

  const ScopedMeetingReader<Element>& reader() const { return reader_; }

 private:
  void prepare() const {
    if (adapter_.usesWebAccessibility() && platform_.switchOnWebAccessibility) {
      platform_.switchOnWebAccessibility();
    }
  }

  Walker walker(const MeetingWalkBudget& budget) const {
    return Walker(budget, platform_.attributes, platform_.clockNs);
  }

  MeetingTarget target_;
  const MeetingAdapter& adapter_;
  MeetingAppPlatform<Element> platform_;
  ScopedMeetingReader<Element> reader_;
};

}  // namespace pellora
