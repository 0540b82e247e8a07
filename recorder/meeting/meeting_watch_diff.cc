/*
 * Implements MeetingWatchDiff::lines, which compares each reading with the state last reported and
 * returns at most one line: a participant list when the limited list changed, a single unknown-UI
 * warning once enough unrecognised readings come in a row, or an empty list when people were
 * reported and the reading is neither kind.
 */
#include "recorder/meeting/meeting_watch_diff.h"

#include <algorithm>
#include <unordered_set>

#include "recorder/meeting/name_cleanup.h"

namespace pellora {
namespace {

// Limited lists hold no duplicate names, so equal sizes and containment mean equal sets.
bool samePeople(const std::vector<MeetingPerson>& a, const std::vector<MeetingPerson>& b) {
  if (a.size() != b.size()) return false;
  const std::unordered_set<MeetingPerson> set(a.begin(), a.end());
  return std::all_of(b.begin(), b.end(),
                     [&](const MeetingPerson& person) { return set.contains(person); });
}

}  // namespace

std::vector<MeetingWatchDiff::Line> MeetingWatchDiff::lines(const MeetingReading& reading) {
  // A found reading ends any unknown streak. Lists are compared as sets after NameCleanup::limit,
  // so a reorder of the same people yields no line.
  if (const auto* found = std::get_if<MeetingReading::Found>(&reading.value)) {
    unknownInARow_ = 0;
    std::vector<MeetingPerson> limited = NameCleanup::limit(found->people);
    if (samePeople(limited, people_)) return {};
    people_ = limited;
    return {Participants{std::move(limited)}};
  }
  if (const auto* unknown = std::get_if<MeetingReading::UnknownUI>(&reading.value)) {
    ++unknownInARow_;
    // With warnAfterUnknownInARow 3, the third unknown reading in a row warns; every later one is
    // silent, even after a new streak, because hasWarned_ stays set.
    if (hasWarned_ || unknownInARow_ < warnAfterUnknownInARow) return {};
    hasWarned_ = true;
    return {UnknownUI{unknown->reason}};
  }
  // Any other reading ends the streak and reports an empty list only if people were last reported.
  unknownInARow_ = 0;
  if (people_.empty()) return {};
  people_.clear();
  return {Participants{}};
}

}  // namespace pellora
