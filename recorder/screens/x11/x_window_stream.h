#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "recorder/screens/window_stream.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/x_window_reader.h"
#include "recorder/screens/x11/xcb_server_resources.h"

namespace pellora::x11 {

// A WindowStream over Composite + Damage: one frame after every (re)start and afterwards only
// when Damage reports a change, at most one per interval. Minimised (hidden or iconic) →
// suspended; destroyed → stopped with a failure. The X server follows the window's size
// itself, so a resize needs no configuration; the next frame simply has the new size.
class XWindowStream : public WindowStream, private Connection::Listener {
 public:
  XWindowStream(Connection& connection, const ShareableWindow& window, int32_t intervalMs,
                EventHandler onEvent);
  ~XWindowStream() override;

  void start(std::function<void(std::exception_ptr)> done) override;
  void stop(std::function<void()> done) override;

 protected:
  void updateConfiguration(const StreamConfiguration&) override {}

 private:
  void handle(const xcb_generic_event_t& event) override;
  bool isHidden();
  void checkHidden();
  void wantFrame();
  void deliverFrame();
  void stopWith(std::exception_ptr failure);
  void release();

  Connection& connection_;
  EventHandler onEvent_;
  int32_t intervalMs_;
  WindowReader reader_;
  DamageId damage_;
  bool running_ = false;
  bool suspended_ = false;
  bool dirty_ = false;
  unsigned timer_ = 0;
  double lastFrameAt_ = -1e9;
  // Cleared when this object goes, so that work posted to the main context does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class XWindowStreamMaker : public WindowStreamMaker {
 public:
  std::unique_ptr<WindowStream> makeStream(const ShareableWindow& window, int32_t intervalMs,
                                           WindowStream::EventHandler onEvent) override;
};

}  // namespace pellora::x11
