#include "recorder/screens/sample_attachments.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace pellora {

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

PixelRect contentRect(const std::optional<PointRect>& points,
                      const std::optional<double>& scaleFactor, int32_t bufferWidth,
                      int32_t bufferHeight) {
  const PixelRect whole = PixelRect::makeSize(std::max(bufferWidth, 0), std::max(bufferHeight, 0));
  if (!points) return whole;
  const double scale = scaleFactor.value_or(1.0);
  double left = points->x * scale;
  double top = points->y * scale;
  double right = left + points->width * scale;
  double bottom = top + points->height * scale;
  // A negative size describes the same rectangle from its other corner.
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  // The smallest whole-pixel rectangle holding the scaled one, intersected with the buffer.
  // Clamping in floating point keeps huge or infinite values out of the integer conversion;
  // NaN fails every comparison and ends in the whole buffer.
  left = std::max(std::floor(left), 0.0);
  top = std::max(std::floor(top), 0.0);
  right = std::min(std::ceil(right), static_cast<double>(whole.width));
  bottom = std::min(std::ceil(bottom), static_cast<double>(whole.height));
  if (!(right > left && bottom > top)) return whole;
  return PixelRect::makeXYWH(static_cast<int32_t>(left), static_cast<int32_t>(top),
                             static_cast<int32_t>(right - left),
                             static_cast<int32_t>(bottom - top));
}

std::optional<StreamEvent> streamEvent(const SampleAttachments& attachments,
                                       std::shared_ptr<const PixelBuffer> image, double now) {
  if (!attachments.status) return std::nullopt;
  const int64_t status = *attachments.status;
  if (status == static_cast<int64_t>(FrameStatus::suspended)) return StreamSuspended{};
  if (status != static_cast<int64_t>(FrameStatus::complete) || !image) return std::nullopt;
  const double t =
      attachments.displayTime ? static_cast<double>(*attachments.displayTime) / 1e9 : now;
  const PixelRect content = contentRect(attachments.contentRect, attachments.scaleFactor,
                                        image->width(), image->height());
  return StreamFrame{t, std::move(image), content};
}

}  // namespace pellora
