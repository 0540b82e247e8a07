#pragma once

#include <exception>
#include <memory>
#include <variant>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"

namespace pellora {

// One delivered frame.
struct StreamFrame {
  double t = 0;  // monotonic seconds at which the frame is to be displayed
  std::shared_ptr<const PixelBuffer> buffer;  // BGRA or BGRX; valid while held
  PixelRect content;                          // the part of `buffer` showing the window

  bool operator==(const StreamFrame&) const = default;
};

// The capture service stopped the stream; `failure` says why.
struct StreamStopped {
  std::exception_ptr failure;
  bool operator==(const StreamStopped&) const = default;
};

// The window is suspended (for instance minimised) and delivers no frames.
struct StreamSuspended {
  bool operator==(const StreamSuspended&) const = default;
};

// What a stream hands its owner, always on the main thread.
using StreamEvent = std::variant<StreamFrame, StreamStopped, StreamSuspended>;

}  // namespace pellora
