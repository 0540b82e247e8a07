/*
 * Supplies the three adapters, whose readings are all unknownUI(notBuilt) whatever the windows,
 * hands out one static immutable adapter per app, and orders windows by an adapter's ranking,
 * keeping pointers into the input while sorting and copying the full nodes out last.
 */
#include "recorder/meeting/meeting_adapter.h"

#include <algorithm>
#include <utility>

namespace pellora {

MeetingReading TeamsAX::read(const std::vector<MeetingNode>& /*windows*/) const {
  return MeetingReading::unknownUI(UnknownUIReason::notBuilt);
}

MeetingReading ZoomAX::read(const std::vector<MeetingNode>& /*windows*/) const {
  return MeetingReading::unknownUI(UnknownUIReason::notBuilt);
}

MeetingReading MeetBrowserAX::read(const std::vector<MeetingNode>& /*windows*/) const {
  return MeetingReading::unknownUI(UnknownUIReason::notBuilt);
}

const MeetingAdapter& MeetingAdapters::adapter(MeetingApp app) {
  static const TeamsAX teams;
  static const ZoomAX zoom;
  static const MeetBrowserAX meet;
  switch (app) {
    case MeetingApp::teams:
      return teams;
    case MeetingApp::zoom:
      return zoom;
    case MeetingApp::meet:
      return meet;
  }
  // Reached only when `app` holds a value none of the cases name; falls back to the Teams adapter.
  return teams;
}

std::vector<MeetingNode> MeetingWindowOrder::apply(const std::vector<MeetingNode>& windows,
                                                   const MeetingAdapter& adapter) {
  std::vector<std::pair<MeetingWindowPriority, const MeetingNode*>> ranked;
  ranked.reserve(windows.size());
  for (const MeetingNode& window : windows) {
    // A copy with an empty child list, so the adapter ranks by the window's own attributes alone.
    const MeetingNode shallow{window.role,        window.subrole, window.id,   window.title,
                              window.description, window.value,   window.help, {}};
    const MeetingWindowPriority priority = adapter.windowPriority(shallow);
    if (priority != MeetingWindowPriority::skip) ranked.emplace_back(priority, &window);
  }
  // Stable, so equal priorities keep input order: windows A, B, C ranked normal, first, normal
  // come out B, A, C.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MeetingNode> ordered;
  ordered.reserve(ranked.size());
  for (const auto& entry : ranked) ordered.push_back(*entry.second);
  return ordered;
}

}  // namespace pellora
