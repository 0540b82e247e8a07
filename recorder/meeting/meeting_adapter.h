#pragma once

#include <optional>
#include <vector>

#include "recorder/meeting/meeting_app.h"
#include "recorder/meeting/meeting_node.h"
#include "recorder/meeting/meeting_reading.h"

namespace pellora {

// How an adapter ranks a top-level window; lower values are read first, `skip` not at all.
enum class MeetingWindowPriority : int { first = 0, normal = 1, skip = 2 };

// Understands one meeting program's windows. Adapters hold no state: one instance serves a
// whole watch, from the main thread.
class MeetingAdapter {
 public:
  virtual ~MeetingAdapter() = default;

  // Where the list of people sits, relative to the window list; nothing reads whole windows.
  virtual std::optional<MeetingScope> scope() const { return std::nullopt; }
  // The program is a browser whose web tree must be switched on before reading.
  virtual bool usesWebAccessibility() const { return false; }
  // Rank of a shallow window node (its own attributes, no children).
  virtual MeetingWindowPriority windowPriority(const MeetingNode& /*window*/) const {
    return MeetingWindowPriority::normal;
  }
  // What the walked windows, in reading order, show.
  virtual MeetingReading read(const std::vector<MeetingNode>& windows) const = 0;
};

// The adapters of this version recognise no window layout yet: every reading is
// unknownUI(notBuilt).
class TeamsAX final : public MeetingAdapter {
 public:
  MeetingReading read(const std::vector<MeetingNode>& windows) const override;
};

class ZoomAX final : public MeetingAdapter {
 public:
  MeetingReading read(const std::vector<MeetingNode>& windows) const override;
};

class MeetBrowserAX final : public MeetingAdapter {
 public:
  bool usesWebAccessibility() const override { return true; }
  MeetingReading read(const std::vector<MeetingNode>& windows) const override;
};

namespace MeetingAdapters {
// The program's adapter; a process-wide immutable instance.
const MeetingAdapter& adapter(MeetingApp app);
}  // namespace MeetingAdapters

namespace MeetingWindowOrder {
// Ranks each window by the adapter's priority of a childless copy, drops `skip` windows and
// sorts the rest stably by priority, then by input position. Returns the full nodes.
std::vector<MeetingNode> apply(const std::vector<MeetingNode>& windows,
                               const MeetingAdapter& adapter);
}  // namespace MeetingWindowOrder

}  // namespace pellora
