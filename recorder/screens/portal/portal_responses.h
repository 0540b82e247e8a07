#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the ScreenCast portal answers, read out of its GVariants. Pure: no bus, no state.
namespace pellora::portal {

// The `response` code of org.freedesktop.portal.Request's Response signal.
enum class ResponseCode : uint32_t { success = 0, cancelled = 1, ended = 2 };

// A code outside the three documented ones counts as the request having ended otherwise.
ResponseCode responseCode(uint32_t code);

// One stream of Start's `streams` (a(ua{sv})): the PipeWire node and what the portal says of it.
struct CastStream {
  uint32_t node = 0;
  std::optional<int32_t> width;  // `size` (ii), the source's size in the desktop's coordinates
  std::optional<int32_t> height;
  uint32_t sourceType = 0;  // `source_type`: 1 monitor, 2 window, 4 virtual; 0 when not said
  bool operator==(const CastStream&) const = default;
};

// Start's results (a{sv}).
struct StartResults {
  std::vector<CastStream> streams;
  std::optional<std::string> restoreToken;  // `restore_token`, when the portal kept the choice
  bool operator==(const StartResults&) const = default;
};

// Reads Start's results; members of unexpected types are left out, never an error.
StartResults parseStartResults(GVariant* results);

// CreateSession's `session_handle`, given as a string or an object path; absent otherwise.
std::optional<std::string> parseSessionHandle(GVariant* results);

// The object path of a request or session the caller names with `token`: the portal derives
// both from the caller's unique bus name (":1.42" → "1_42").
std::string requestPath(const std::string& uniqueName, const std::string& token);
std::string sessionPath(const std::string& uniqueName, const std::string& token);

// What the desktop's permission store keeps of a remembered window choice (table "screencast",
// the data of the entry named by the restore token), when the entry is for one window:
// - GNOME's entry names the window's app id and title. The shell's stand-in id for a window of
//   no known application ("window:N") is no app id.
// - KDE's entry names only KWin's own id of the window (its uuid), inside a Qt-serialised map
//   {"outputs": [...], "windows": [uuid]}; a blob out of shape names no window.
struct GrantedWindow {
  std::optional<std::string> appId;
  std::optional<std::string> title;
  std::optional<std::string> windowId;  // the compositor's own id, to ask its window manager
  bool operator==(const GrantedWindow&) const = default;
};
std::optional<GrantedWindow> parseGrantedWindow(GVariant* data);

// Adds what the window manager tells of the window (KWin's getWindowInfo, a{sv}) where the
// permission store left it out: `caption` is the title; `desktopFile` is the app id only when
// `isInstalled` finds an installed application of that id, since GNOME's entry names an app only
// when the shell matched the window to one, and `app` means the same on every desktop. An empty
// map (KWin's answer for an unknown window) adds nothing.
GrantedWindow withWindowManagerInfo(
    GrantedWindow window, GVariant* info,
    const std::function<bool(const std::string& appId)>& isInstalled);

}  // namespace pellora::portal
