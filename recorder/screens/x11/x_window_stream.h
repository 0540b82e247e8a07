#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/window_stream.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/xcb_ptr.h"

namespace pellora::x11 {

// Reads a window's pixels off-screen: the window is redirected with Composite (automatic
// update, so it stays on screen), its pixmap is named and read with MIT-SHM into BGRA, or with
// a plain GetImage for a read whose segment could not be attached or read (see
// SharedMemoryUse for when shared memory is given up). Main thread only.
class WindowReader {
 public:
  WindowReader(Connection& connection, xcb_window_t window);
  ~WindowReader();
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // Redirects the window; throws StreamFailure when the server refuses (an InputOnly window,
  // one another client redirected by hand, one that is gone).
  void redirect();
  // Drops the pixmap, the redirection and the shared memory.
  void reset();
  // Forgets the named pixmap: the next read names it again (after a map or a resize).
  void dropPixmap() { pixmap_.reset(); }
  // The window's current pixels; throws StreamFailure when they cannot be read.
  std::shared_ptr<const PixelBuffer> read();

 private:
  void namePixmap();

  // Frame memory handed out in PixelBuffers comes back here when the last holder lets go, so a
  // steady watch reuses a few buffers instead of mapping fresh pages for every frame.
  struct BufferPool {
    std::mutex mutex;  // a holder may let go on any thread
    size_t bytes = 0;
    std::vector<std::unique_ptr<uint32_t[]>> free;
  };

  Connection& connection_;
  xcb_window_t window_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  bool redirected_ = false;
  PixmapId pixmap_;
  uint16_t width_ = 0;  // of the named pixmap's window content
  uint16_t height_ = 0;
  uint16_t border_ = 0;
  uint8_t depth_ = 0;
  ShmSegment shm_;
};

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
