#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace pellora {

// A window the capture service can stream, as it describes it. Only `windowID` is used to
// join it with the window list; titles and sizes reported to the desktop application come
// from the window list and the stream, never from here.
struct ShareableWindow {
  uint32_t windowID = 0;
  double width = 0;  // the window's frame, in points
  double height = 0;
  double pointPixelScale = 1;  // pixels per point when captured

  bool operator==(const ShareableWindow&) const = default;
};

// The capture service's list of shareable windows, fetched only when a stream is to be made.
class ShareableWindows {
 public:
  using Windows = std::map<uint32_t, ShareableWindow>;
  // Exactly one of the two is meaningful: the failure when it is set, else the windows.
  using Completion = std::function<void(Windows windows, std::exception_ptr failure)>;

  virtual ~ShareableWindows() = default;

  // Fetches the shareable windows (desktop and off-screen windows included) and answers
  // those whose number is in `ids`; numbers the service does not list are missing from the
  // map. The service's failure is passed on unchanged. Call on the main thread; `done` runs
  // once, later, on the main thread.
  virtual void windows(std::set<uint32_t> ids, Completion done) = 0;

  // The windows of `all` whose number is in `ids`, keyed by number.
  static Windows keep(const std::vector<ShareableWindow>& all, const std::set<uint32_t>& ids);

  // True exactly for a `StreamFailure` of the stream error domain with the user-declined
  // code; every other failure (and a null pointer) is false.
  static bool isPermissionError(const std::exception_ptr& failure);
  static bool isPermissionError(const std::exception& failure);
};

}  // namespace pellora
