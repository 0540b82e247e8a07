#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/cli/screen_stream_owner.h"
#include "recorder/cli/session_clock.h"
#include "recorder/screens/granted_window.h"
#include "recorder/screens/retry_schedule.h"

namespace pellora {

// The number a granted window goes by in the watch. X11 resource ids leave their top three
// bits clear, so no window of the window list can have it.
inline constexpr uint32_t kGrantedWindowID = 0xFFFFFFFF;

// How long the watch may wait for the first start of the granted window's capture before it
// reports the granted part as missing. A desktop that honours the grant restores it within tens
// of milliseconds and sends its first frame right after; one that shows its dialog again must
// not keep the watch silent.
inline constexpr std::chrono::milliseconds kGrantedFirstStartHold{2000};

// Makes the capture of a granted window; null where the window system keeps no grants.
using GrantedStreamMaker = std::function<std::unique_ptr<GrantedWindowStream>(
    std::string token, GrantedWindowEvents events)>;

// The window of watch-screen --grant, watched beside the windows the stream owner selects: it
// starts the capture with the newest grant (printing every grant the desktop answers as
// screenGrant), lists the window once its first frame gives its pixel size, and after a failure
// retries with the stream owner's back-off. The desktop sends a frame on every change; one per
// watch interval is passed on, like the windows' streams deliver. A person who refuses the
// desktop's dialog ends it. While the first capture is starting (for at most
// kGrantedFirstStartHold), the window is not yet known to be missing.
//
// Main thread only. Stream events hold this object weakly; it holds its session weakly.
// Captures that ended are kept until the next refresh, so none is destroyed inside its own call.
class GrantedScreen : public std::enable_shared_from_this<GrantedScreen> {
 public:
  static std::shared_ptr<GrantedScreen> make(std::string token, GrantedStreamMaker maker,
                                             int64_t intervalMs, SessionClock& clock,
                                             std::weak_ptr<ScreenWatchReceiver> session,
                                             ScreenSink sink);

  // Starts the capture when none runs, none was refused and the back-off allows.
  void refresh();
  // Ends the capture; later refreshes and events do nothing.
  void stop();

  // The window as screenTarget lists it, once a frame came.
  std::optional<ScreenTargetWindow> target() const;
  bool isSuspended() const { return isSuspended_; }
  // The first capture started, and neither its first frame, nor a refusal or failure, nor the
  // end of kGrantedFirstStartHold has come: the window may yet be listed. Retries never hold.
  bool isFirstStarting() const { return holdTimer_ != nullptr; }
  // The desktop asked again and the person said no (or nothing).
  bool isRefused() const { return isRefused_; }
  const RetrySchedule& retries() const { return retries_; }

  // Told when the target, the suspension or the refusal changed.
  std::function<void()> changed;

 private:
  GrantedScreen(std::string token, GrantedStreamMaker maker, int64_t intervalMs,
                SessionClock& clock, std::weak_ptr<ScreenWatchReceiver> session, ScreenSink sink);

  void start();
  void receive(StreamEvent event);
  void retire();
  void notify();

  std::string token_;
  GrantedStreamMaker maker_;
  int64_t intervalMs_;
  SessionClock& clock_;
  std::weak_ptr<ScreenWatchReceiver> session_;
  ScreenSink sink_;

  std::unique_ptr<GrantedWindowStream> stream_;
  std::unique_ptr<GrantedWindowStream> retired_;
  std::unique_ptr<SessionClock::Timer> holdTimer_;  // while the first capture is starting
  bool hasStarted_ = false;                         // a capture was made once
  std::optional<std::string> title_;
  int64_t width_ = 0;  // the last frame's pixel size; 0 before the first
  int64_t height_ = 0;
  std::optional<double> lastFrameTime_;  // of the last frame passed on
  bool isSuspended_ = false;
  bool isRefused_ = false;
  bool isStopped_ = false;
  bool isUnsupported_ = false;
  RetrySchedule retries_;
};

}  // namespace pellora
