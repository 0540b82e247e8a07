#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pellora {

// The meeting programs a watch can follow, in their fixed order.
enum class MeetingApp { teams, zoom, meet };

inline constexpr std::array<MeetingApp, 3> kAllMeetingApps = {MeetingApp::teams, MeetingApp::zoom,
                                                                MeetingApp::meet};

// Wire text: "teams", "zoom", "meet".
constexpr std::string_view rawValue(MeetingApp app) {
  switch (app) {
    case MeetingApp::teams:
      return "teams";
    case MeetingApp::zoom:
      return "zoom";
    case MeetingApp::meet:
      return "meet";
  }
  return {};
}

// Exact text match only; any other text names no program.
constexpr std::optional<MeetingApp> meetingAppFromRaw(std::string_view text) {
  for (MeetingApp app : kAllMeetingApps) {
    if (rawValue(app) == text) return app;
  }
  return std::nullopt;
}

// The name used in the meeting warning's sentence.
constexpr std::string_view meetingName(MeetingApp app) {
  switch (app) {
    case MeetingApp::teams:
      return "Teams";
    case MeetingApp::zoom:
      return "Zoom";
    case MeetingApp::meet:
      return "Google Meet";
  }
  return {};
}

// Names the program(s) for people.
constexpr std::string_view displayName(MeetingApp app) {
  switch (app) {
    case MeetingApp::teams:
      return "Microsoft Teams";
    case MeetingApp::zoom:
      return "Zoom";
    case MeetingApp::meet:
      return "Google Chrome or Microsoft Edge";
  }
  return {};
}

// Why a program's windows were not recognised.
enum class UnknownUIReason { notBuilt, rosterNotFound, language, testWindow };

inline constexpr std::array<UnknownUIReason, 4> kAllUnknownUIReasons = {
    UnknownUIReason::notBuilt, UnknownUIReason::rosterNotFound, UnknownUIReason::language,
    UnknownUIReason::testWindow};

constexpr std::string_view rawValue(UnknownUIReason reason) {
  switch (reason) {
    case UnknownUIReason::notBuilt:
      return "not_built";
    case UnknownUIReason::rosterNotFound:
      return "roster_not_found";
    case UnknownUIReason::language:
      return "language";
    case UnknownUIReason::testWindow:
      return "test_window";
  }
  return {};
}

constexpr std::string_view words(UnknownUIReason reason) {
  switch (reason) {
    case UnknownUIReason::notBuilt:
      return "this app is not supported yet";
    case UnknownUIReason::rosterNotFound:
      return "the list of people was not found";
    case UnknownUIReason::language:
      return "the app is not in English";
    case UnknownUIReason::testWindow:
      return "test window";
  }
  return {};
}

}  // namespace pellora
