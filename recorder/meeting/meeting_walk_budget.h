#pragma once

#include <cstdint>

namespace pellora {

// The limits of one walk of accessibility elements; any one of them ends the whole walk.
struct MeetingWalkBudget {
  std::int64_t maxNodes = 4000;   // nodes one walk may produce
  double maxMilliseconds = 40.0;  // elapsed time one walk may take
  std::int64_t maxDepth = 128;    // deepest level visited; top-level windows are depth 0

  bool operator==(const MeetingWalkBudget&) const = default;
};

namespace AXTreeReader {
// The budget of one look of the watch-meeting command, shared by all of the program's
// processes: tighter in time than the default so a poll never holds the main loop long.
inline constexpr MeetingWalkBudget watchBudget{4000, 30.0, 128};
}  // namespace AXTreeReader

}  // namespace pellora
