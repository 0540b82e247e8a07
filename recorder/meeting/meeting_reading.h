#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recorder/meeting/meeting_app.h"

namespace pellora {

// One participant. `muted` is absent when the program does not show it, which is not the same
// as false.
struct MeetingPerson {
  std::string name;
  std::optional<bool> muted{};
  bool presenting = false;

  bool operator==(const MeetingPerson&) const = default;
};

// An adapter's answer for one look at a program's windows.
struct MeetingReading {
  // People listed in the meeting, in the adapter's order; possibly nobody.
  struct Found {
    std::vector<MeetingPerson> people;
    bool operator==(const Found&) const = default;
  };
  // Windows read but not recognised.
  struct UnknownUI {
    UnknownUIReason reason = UnknownUIReason::notBuilt;
    bool operator==(const UnknownUI&) const = default;
  };
  // No process of the program runs.
  struct NoMeeting {
    bool operator==(const NoMeeting&) const = default;
  };

  std::variant<Found, UnknownUI, NoMeeting> value = NoMeeting{};

  static MeetingReading found(std::vector<MeetingPerson> people) {
    return {Found{std::move(people)}};
  }
  static MeetingReading unknownUI(UnknownUIReason reason) { return {UnknownUI{reason}}; }
  static MeetingReading noMeeting() { return {NoMeeting{}}; }

  bool isFound() const { return std::holds_alternative<Found>(value); }

  bool operator==(const MeetingReading&) const = default;
};

}  // namespace pellora

template <>
struct std::hash<pellora::MeetingPerson> {
  std::size_t operator()(const pellora::MeetingPerson& person) const noexcept {
    std::size_t seed = std::hash<std::string>{}(person.name);
    const std::size_t flags =
        (person.muted ? (*person.muted ? 1u : 2u) : 0u) | (person.presenting ? 4u : 0u);
    return seed ^ (flags + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
