#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/x11/shared_memory_use.h"
#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/xcb_server_resources.h"

namespace pellora::x11 {

// The error domain of every failure of the X11 back end's window capture.
inline constexpr std::string_view kCaptureDomain = "pellora.screens.x11";

// "the window could not be captured: <what> failed", with the X error's name when there is one
// (its code then also stands as the failure's code, else -1).
StreamFailure captureFailure(const std::string& what, const xcb_generic_error_t* error);

// The one way window pixels are read off the X server, for the streams, the one-shot capture
// and the picker's screenshot. A frame is handed out in the memory the server wrote it into (a
// pooled shared-memory segment, else the GetImage reply) without a copy, as BGRA when the
// window has an alpha channel (depth 32) and BGRX (`kPixelFormatBGRX`, the fourth byte
// undefined) when it has none (depth 24): whoever needs opaque pixels forces the alpha as it
// copies them. Only a server of the other byte order costs a copy, to swap the bytes.
//
// Reads `width` × `height` pixels at (`x`, `y`) of `drawable`, whose depth is `depth`, through
// shared memory from `pool` when the connection uses it, else (and for a read whose segment
// could not be attached or read) with GetImage; throws StreamFailure when they cannot be read.
std::shared_ptr<const PixelBuffer> readPixels(Connection& connection, xcb_drawable_t drawable,
                                              int16_t x, int16_t y, uint16_t width, uint16_t height,
                                              uint8_t depth,
                                              const std::shared_ptr<SegmentPool<ShmSegment>>& pool);

// What is on screen inside a viewable window, read without Composite (GetImage of the window).
std::shared_ptr<const PixelBuffer> readOnScreen(Connection& connection, xcb_window_t window);

// Reads a window's pixels off-screen: the window is redirected with Composite (automatic
// update, so it stays on screen) and its pixmap named and read with `readPixels`. Main thread
// only; the frames it hands out may be held and let go on any thread.
class WindowReader {
 public:
  WindowReader(Connection& connection, xcb_window_t window);
  ~WindowReader();
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // Redirects the window; throws StreamFailure when the server refuses (an InputOnly window,
  // one another client redirected by hand, one that is gone).
  void redirect();
  // Drops the pixmap, the redirection and the free shared memory.
  void reset();
  // Forgets the named pixmap: the next read names it again (after a map or a resize).
  void dropPixmap() { pixmap_.reset(); }
  // The window's current pixels; throws StreamFailure when they cannot be read.
  std::shared_ptr<const PixelBuffer> read();

 private:
  void namePixmap();

  Connection& connection_;
  xcb_window_t window_;
  std::shared_ptr<SegmentPool<ShmSegment>> pool_ = std::make_shared<SegmentPool<ShmSegment>>();
  bool redirected_ = false;
  PixmapId pixmap_;
  uint16_t width_ = 0;  // of the named pixmap's window content
  uint16_t height_ = 0;
  uint16_t border_ = 0;
  uint8_t depth_ = 0;
};

}  // namespace pellora::x11
