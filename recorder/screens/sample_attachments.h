#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/stream_event.h"

namespace pellora {

// The status a capture back end attaches to each delivered sample.
enum class FrameStatus : int64_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

// A rectangle in points, as a back end reports the window content's place in a sample.
struct PointRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PointRect&) const = default;
};

// The frame information attached to one sample. A member is absent when the back end did
// not attach it, or attached something of the wrong type.
struct SampleAttachments {
  std::optional<int64_t> status;         // a FrameStatus value, or anything else
  std::optional<uint64_t> displayTime;   // host clock: CLOCK_MONOTONIC nanoseconds
  std::optional<PointRect> contentRect;  // in points
  std::optional<double> scaleFactor;     // pixels per point of `contentRect`

  bool operator==(const SampleAttachments&) const = default;
};

// Turns one sample into the event its owner gets, or nothing:
// - status absent, or other than complete and suspended → nothing;
// - suspended → StreamSuspended, with or without an image;
// - complete without an image → nothing; else a frame timed at the display time (or `now`
//   when absent) whose content is the content rect scaled to pixels, widened to whole pixels
//   and clamped to the buffer — or the whole buffer when that is missing or empty.
// Pure, so it runs without a display; `now` is the monotonic clock in seconds.
std::optional<StreamEvent> streamEvent(const SampleAttachments& attachments,
                                       std::shared_ptr<const PixelBuffer> image, double now);

// The part of a `bufferWidth` × `bufferHeight` buffer that holds the content, by the rule
// of `streamEvent`.
PixelRect contentRect(const std::optional<PointRect>& points,
                      const std::optional<double>& scaleFactor, int32_t bufferWidth,
                      int32_t bufferHeight);

// Seconds on CLOCK_MONOTONIC, the time base of every frame time.
double monotonicSeconds();

}  // namespace pellora
