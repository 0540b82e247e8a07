#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "recorder/screens/window_info.h"

namespace pellora {

// The window system's list of windows, read afresh on every call (nothing is cached).
// Implemented by the window-system back end (recorder/screens/x11) and by test fakes.
class SystemWindowList {
 public:
  virtual ~SystemWindowList() = default;

  // The windows owned by any of `pids`, in the system's order (front to back where the
  // system knows it). Never fails: an unreadable list is empty, malformed entries are
  // skipped.
  virtual std::vector<WindowInfo> windows(const std::unordered_set<int32_t>& pids) = 0;
};

}  // namespace pellora
