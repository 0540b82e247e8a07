#include "recorder/screens/window_finder.h"

#include <algorithm>

namespace pellora {

WindowSelection WindowFinder::select(const std::vector<WindowInfo>& windows,
                                     const std::unordered_set<int32_t>& pids,
                                     const TitlePatterns& patterns,
                                     const TitlePatterns* excluding) {
  std::vector<WindowInfo> candidates;
  for (const WindowInfo& window : windows) {
    if (!pids.contains(window.pid) || window.layer != 0) continue;
    // An untitled window is never excluded.
    if (excluding != nullptr && excluding->matches(window.title)) continue;
    candidates.push_back(window);
  }
  if (candidates.empty()) return WindowSelection::noWindow();

  if (!patterns.isEmpty()) {
    std::erase_if(candidates, [&](const WindowInfo& w) { return !patterns.matches(w.title); });
    if (candidates.empty()) return WindowSelection::tabNotInFront();
  }

  // Written so that NaN sizes fail the test.
  std::erase_if(candidates, [](const WindowInfo& w) {
    return !(w.width >= minimumWidth && w.height >= minimumHeight);
  });
  if (candidates.empty()) return WindowSelection::noWindow();

  std::sort(candidates.begin(), candidates.end(), [](const WindowInfo& a, const WindowInfo& b) {
    const double areaA = a.width * a.height;
    const double areaB = b.width * b.height;
    if (areaA != areaB) return areaA > areaB;
    return a.id < b.id;
  });
  if (candidates.size() > maximumWindows) candidates.resize(maximumWindows);
  return WindowSelection::chosen(std::move(candidates));
}

}  // namespace pellora
