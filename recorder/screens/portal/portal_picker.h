#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/common/glib_ptr.h"
#include "recorder/screens/portal/portal_video.h"
#include "recorder/screens/portal/screen_cast.h"
#include "recorder/screens/window_picker.h"

// The window picker of a Wayland session: the desktop's ScreenCast dialog. The person's choice
// starts a one-window cast; its first picture is kept for the screenshot that follows, and the
// session closes as soon as that picture is in (or on dismissal, a signal, the time-out).
namespace pellora::portal {

// How long the first picture of a started cast may take.
inline constexpr std::chrono::seconds kFirstFrameTimeout{10};

class PortalWindowPicker : public WindowPicker {
 public:
  // `keepGrant`: the desktop is asked to remember the choice; the picked window carries the
  // restore token it answers.
  explicit PortalWindowPicker(bool keepGrant) : keepGrant_(keepGrant) {}
  ~PortalWindowPicker() override { release(); }

  void present(std::shared_ptr<Observer> observer) override;
  void dismiss() override;

 private:
  void started(CastGrant grant);
  void firstFrame(std::shared_ptr<const PixelBuffer> frame);
  void ended(CastEnded ended);
  void failed(std::string description);
  void release();

  const bool keepGrant_;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<ScreenCast> cast_;
  std::unique_ptr<PortalVideo> video_;
  GSourcePtr frameTimer_;
  PickedWindow picked_;
};

// The screenshot of a window the portal picker picked: the picture it kept. A window id the
// picker did not answer fails.
class PortalWindowScreenshots : public WindowScreenshots {
 public:
  void captureImage(const PickedWindow& window, const ScreenshotConfiguration& configuration,
                    Completion done) override;
};

}  // namespace pellora::portal
