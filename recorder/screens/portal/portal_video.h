#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "recorder/common/unique_fd.h"
#include "recorder/screens/pixel_buffer.h"

// The video of a started ScreenCast: a PipeWire stream on the remote the portal opened, read
// into BGRA or BGRX buffers. The stream's loop runs on the GLib default main context; the
// process callback is not real-time and so also runs on the main thread. A picture in BGRx or
// BGRA shared memory is lent out as it lies, without a copy: its buffer goes back to the desktop
// when the picture's last holder lets go. Other pictures are copied out at once.
namespace pellora::portal {

class PortalVideo {
 public:
  struct Callbacks {
    // A new picture: the visible (cropped) part of the frame, opaque BGRA or BGRX.
    std::function<void(std::shared_ptr<const PixelBuffer>)> frame;
    // The desktop paused (true) or resumed (false) the stream.
    std::function<void(bool)> paused;
    // The stream failed or ended; nothing follows.
    std::function<void(std::string)> failed;
  };

  // Connects to `node` through `remote`. Callbacks run on the main thread from the main loop,
  // never from inside a call into this object, and never after it is destroyed. Throws
  // StreamFailure when PipeWire refuses the connection or the stream. With a `spacing`, a
  // picture that comes sooner than that after the last one is held back (only the newest) and
  // passed on when the spacing is over: pictures nobody wants are never read.
  PortalVideo(UniqueFd remote, uint32_t node, Callbacks callbacks,
              std::chrono::microseconds spacing = {});
  ~PortalVideo();
  PortalVideo(const PortalVideo&) = delete;
  PortalVideo& operator=(const PortalVideo&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellora::portal
