#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/screens/window_stream.h"

// A window the person granted earlier, watched again through the grant the desktop kept
// (on a Wayland session, a restore token of the ScreenCast portal). Main thread only.
namespace pellora {

// What a granted window's stream tells its owner, on the main thread, never from inside a call
// into the stream.
struct GrantedWindowEvents {
  // Every start of the capture answers the grant to use next (the one started with is spent).
  std::function<void(std::string token)> token;
  // The capture runs; the window's title where the desktop keeps it.
  std::function<void(std::optional<std::string> title)> started;
  // The desktop asked the person again and the person cancelled, or left its dialog
  // unanswered for 120 s. Nothing follows.
  std::function<void()> refused;
  // Frames (the whole buffer is the window), StreamSuspended while the desktop pauses the
  // capture, and StreamStopped once when the capture failed or ended (the window went away, the
  // person stopped sharing); nothing follows a StreamStopped.
  WindowStream::EventHandler event;
  // Frames closer together than this are not wanted (a watch passes on one per interval): the
  // capture may hold a newer picture back until this long after the last one. 0: every frame.
  std::chrono::milliseconds frameSpacing{0};
};

// One attempt at capturing a granted window: starts when made, ends when destroyed (which
// also takes a dialog the desktop shows off the screen).
class GrantedWindowStream {
 public:
  virtual ~GrantedWindowStream() = default;
};

// A capture of the window `token` grants, or null where the window system keeps no grants
// (no Wayland session).
std::unique_ptr<GrantedWindowStream> makeSystemGrantedWindowStream(std::string token,
                                                                   GrantedWindowEvents events);

}  // namespace pellora
