#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting/meeting_reading.h"

// Normalises the participant names an adapter found: Unicode whitespace collapsed to single
// spaces, program-specific trailing decorations removed, a length cap in UTF-16 code units,
// case-insensitive duplicates dropped and a cap on the number of people.
namespace pellora::NameCleanup {

inline constexpr std::size_t maxNameLength = 80;  // UTF-16 code units
inline constexpr std::size_t maxPeople = 100;

// The cleaned name, or nothing when nothing is left. Suffixes are matched ignoring case and
// removed in repeated passes until a pass removes none, so decorations come off whatever
// their order in `suffixes`; empty suffixes are skipped.
std::optional<std::string> clean(std::string_view name,
                                 const std::vector<std::string>& suffixes = {});

// People with cleaned names, in order, without nameless ones and without later duplicates
// (ignoring case; the first keeps its flags), at most maxPeople.
std::vector<MeetingPerson> limit(const std::vector<MeetingPerson>& people);

}  // namespace pellora::NameCleanup
