#pragma once

#include <glib.h>

#include <cstdint>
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

// What the desktop's permission store keeps of a remembered window choice (GNOME's table
// "screencast", the data of the entry named by the restore token): the window's app id and
// title, when the entry is a GNOME one for one window. The shell's stand-in id for a window of
// no known application ("window:N") is no app id.
struct GrantedWindow {
  std::optional<std::string> appId;
  std::optional<std::string> title;
  bool operator==(const GrantedWindow&) const = default;
};
std::optional<GrantedWindow> parseGrantedWindow(GVariant* data);

}  // namespace pellora::portal
