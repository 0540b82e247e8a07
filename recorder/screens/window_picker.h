#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/screens/image.h"
#include "recorder/screens/pixel_rect.h"
#include "recorder/screens/sample_attachments.h"

namespace pellora {

// The window a person chose in the picker.
struct PickedWindow {
  uint32_t windowID = 0;
  PointRect contentRect;                        // the window's frame, in points
  double pointPixelScale = 1;                   // pixels per point when captured
  std::optional<std::string> bundleIdentifier;  // of the owning application, when known
  std::optional<std::string> applicationName;
  std::optional<int32_t> pid;  // of the process that owns the window, when the system says
  // The desktop's token for choosing this window again without asking, when the picker was
  // asked to keep the choice and the desktop kept it (the ScreenCast portal's restore token).
  std::optional<std::string> restoreToken;

  bool operator==(const PickedWindow&) const = default;
};

// The system's window picker. The picker may answer on a thread of its own: observers must
// settle their outcome under a lock of their own, exactly once.
class WindowPicker {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void pickerDidCancel() = 0;
    virtual void pickerDidPick(PickedWindow window) = 0;
    virtual void pickerDidFailToStart(std::exception_ptr failure) = 0;
  };

  virtual ~WindowPicker() = default;

  // Shows the picker for one window; the picker keeps `observer` until `dismiss`. Main thread.
  virtual void present(std::shared_ptr<Observer> observer) = 0;
  // Hides the picker and lets go of the observer; no callback arrives after it returns.
  // Main thread.
  virtual void dismiss() = 0;
};

// A one-off screenshot of a picked window: the window's pixel size, no cursor.
struct ScreenshotConfiguration {
  int32_t width = 1;
  int32_t height = 1;
  bool showsCursor = false;
  bool operator==(const ScreenshotConfiguration&) const = default;
};

// max(1, round(side × pointPixelScale)) per side of the picked window's frame.
ScreenshotConfiguration screenshotConfiguration(const PickedWindow& window);

class WindowScreenshots {
 public:
  // Exactly one of the two is meaningful: the failure when it is set, else the image.
  using Completion = std::function<void(std::optional<Image> image, std::exception_ptr failure)>;

  virtual ~WindowScreenshots() = default;

  // Takes one image of `window`; `done` runs once, later, on the main thread. Main thread.
  virtual void captureImage(const PickedWindow& window,
                            const ScreenshotConfiguration& configuration, Completion done) = 0;
};

}  // namespace pellora
