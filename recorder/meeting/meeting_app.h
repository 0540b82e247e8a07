#pragma once

#include <array>
#include <optional>
#include <span>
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

namespace detail {
// Linux application ids (Flatpak or snap app id, else the .desktop file's basename).
inline constexpr std::array<std::string_view, 3> kTeamsLinuxIds = {
    "com.github.IsmaelMartinez.teams_for_linux", "teams-for-linux", "teams"};
inline constexpr std::array<std::string_view, 2> kZoomLinuxIds = {"us.zoom.Zoom", "Zoom"};
// Chrome and Edge are watched; Chromium only joins tree captures.
inline constexpr std::array<std::string_view, 6> kMeetLinuxIds = {
    "com.google.Chrome", "google-chrome",         "com.microsoft.Edge",
    "microsoft-edge",    "org.chromium.Chromium", "chromium"};
inline constexpr std::array<std::string_view, 1> kZoomExecutables = {"zoom"};
}  // namespace detail

// The Linux application ids of the program, in lookup order (tree captures use all of them).
constexpr std::span<const std::string_view> linuxAppIds(MeetingApp app) {
  switch (app) {
    case MeetingApp::teams:
      return detail::kTeamsLinuxIds;
    case MeetingApp::zoom:
      return detail::kZoomLinuxIds;
    case MeetingApp::meet:
      return detail::kMeetLinuxIds;
  }
  return {};
}

// The Linux application ids a watch looks for (Meet: Chrome and Edge only).
constexpr std::span<const std::string_view> watchedLinuxAppIds(MeetingApp app) {
  const auto all = linuxAppIds(app);
  return app == MeetingApp::meet ? all.first(4) : all;
}

// Executable basenames that identify the program when its process has no application id.
constexpr std::span<const std::string_view> linuxExecutables(MeetingApp app) {
  return app == MeetingApp::zoom ? std::span<const std::string_view>(detail::kZoomExecutables)
                                 : std::span<const std::string_view>();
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

// Exact wire text only.
constexpr std::optional<UnknownUIReason> unknownUIReasonFromRaw(std::string_view text) {
  for (UnknownUIReason reason : kAllUnknownUIReasons) {
    if (rawValue(reason) == text) return reason;
  }
  return std::nullopt;
}

// The reason in words for people, as the warning's sentence uses it.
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
