#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/meeting_node.h"
#include "recorder/meeting/meeting_target.h"
#include "recorder/meeting/meeting_walk_budget.h"
#include "recorder/meeting/scoped_meeting_reader.h"

// The platform seam of the meeting-names library: the accessibility service that lists a
// meeting program's processes and walks their windows. The session and the tree-dump tool
// see only these interfaces; the AT-SPI back end and the test fakes implement them.
namespace pellora {

// Reads one running process for a watch, keeping the scoped reader's state between polls.
// Main thread only.
class MeetingProcessReader {
 public:
  virtual ~MeetingProcessReader() = default;

  virtual const MeetingTarget& target() const = 0;
  // One read within `budget`, which is what the current look has left.
  virtual MeetingRead read(const MeetingWalkBudget& budget) = 0;
  // The adapter found no people in the last scoped read.
  virtual void scopedReadFailed() = 0;
  // False when the last read found the process running but absent from the accessibility
  // bus (its accessibility is off); such a process shows no windows.
  virtual bool isOnBus() const = 0;
};

// A capture of every top-level window of one process, in the platform's order.
struct CapturedWindows {
  std::vector<MeetingNode> windows;
  MeetingTree::Walk walk;
};

// The accessibility service. Main thread only.
class MeetingAccessibility {
 public:
  virtual ~MeetingAccessibility() = default;

  // The service is reachable now (asked afresh on every call).
  virtual bool isTrusted() = 0;
  // Why the last isTrusted() answered false, in words for people; empty after a true answer.
  virtual std::string untrustedReason() const = 0;
  // The running processes of the program with one of these application ids or executable
  // basenames, each folded into the outermost process of its application, in the order of
  // `appIds` (then by process id).
  virtual std::vector<MeetingTarget> targets(std::span<const std::string_view> appIds,
                                             std::span<const std::string_view> executables) = 0;
  virtual std::unique_ptr<MeetingProcessReader> reader(const MeetingTarget& target,
                                                       const MeetingAdapter& adapter) = 0;
  // Walks every window of the process in the platform's order, without adapter ordering.
  virtual CapturedWindows capture(const MeetingTarget& target, const MeetingWalkBudget& budget,
                                  bool enableWebAccessibility) = 0;
  // Ends the browsers' web trees this process switched on, as far as the service can; returns
  // the process ids that stay on because the service offers no way back.
  virtual std::vector<std::int32_t> restoreWebAccessibility() = 0;
};

}  // namespace pellora
