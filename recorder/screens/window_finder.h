#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "recorder/screens/title_patterns.h"
#include "recorder/screens/window_info.h"

namespace pellora {

// The answer of the selection rule.
struct WindowSelection {
  enum class Kind {
    windows,        // capture `windows` (1 or 2, in choice order)
    noWindow,       // the program shows no usable window
    tabNotInFront,  // the program has windows, none with a title the inclusion list wants
  };

  Kind kind = Kind::noWindow;
  std::vector<WindowInfo> windows;  // empty unless kind is `windows`

  static WindowSelection chosen(std::vector<WindowInfo> windows) {
    return {Kind::windows, std::move(windows)};
  }
  static WindowSelection noWindow() { return {Kind::noWindow, {}}; }
  static WindowSelection tabNotInFront() { return {Kind::tabNotInFront, {}}; }

  bool operator==(const WindowSelection&) const = default;
};

// Decides which windows of a watched program are worth capturing. Pure; any thread.
struct WindowFinder {
  static constexpr double minimumWidth = 480;   // points, inclusive
  static constexpr double minimumHeight = 270;  // points, inclusive
  static constexpr size_t maximumWindows = 2;

  // Candidates (pid in `pids`, layer 0, not excluded by title) → inclusion by title → size →
  // largest area first, equal areas by smaller window number → the first two. An empty
  // candidate set or size filter gives `noWindow`; an empty inclusion result gives
  // `tabNotInFront` (the title test runs before the size test). `excluding` may be null.
  static WindowSelection select(const std::vector<WindowInfo>& windows,
                                const std::unordered_set<int32_t>& pids,
                                const TitlePatterns& patterns, const TitlePatterns* excluding);
};

}  // namespace pellora
