/*
 * Implements the rectangle arithmetic that the header declares: rounding doubles to int32 with
 * saturation, intersecting with bounds, and rescaling from one pixel space to another. scaled
 * relies on roundToInt32, so results out of range saturate instead of overflowing the cast.
 */
#include "recorder/screens/pixel_rect.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellora {

int32_t roundToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The rounded double is compared with the limits before the cast, which keeps the cast defined;
  // 3e9, for example, meets the upper check and gives 2147483647.
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(rounded);
}

PixelRect PixelRect::clamped(const PixelRect& bounds) const {
  // Edges in 64 bits: x + width may leave the int32 range.
  const int64_t left = std::max<int64_t>(x, bounds.x);
  const int64_t top = std::max<int64_t>(y, bounds.y);
  const int64_t right = std::min<int64_t>(int64_t{x} + width, int64_t{bounds.x} + bounds.width);
  const int64_t bottom = std::min<int64_t>(int64_t{y} + height, int64_t{bounds.y} + bounds.height);
  // The width of two int32 edges can exceed int32 only when both rectangles do; saturate.
  const auto size = [](int64_t from, int64_t to) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(to - from, 0, std::numeric_limits<int32_t>::max()));
  };
  // left and top each come from the max of two int32 values, so narrowing them back cannot lose
  // anything.
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), size(left, right),
          size(top, bottom)};
}

PixelRect PixelRect::scaled(int32_t fromWidth, int32_t fromHeight, int32_t toWidth,
                            int32_t toHeight) const {
  if (fromWidth <= 0 || fromHeight <= 0) return *this;
  // The two axes scale separately; mapping from 200×100 to 100×100 gives sx 0.5 and sy 1, so x 3
  // becomes round(1.5) = 2 and y stays as it is.
  const double sx = static_cast<double>(toWidth) / fromWidth;
  const double sy = static_cast<double>(toHeight) / fromHeight;
  return {roundToInt32(sx * x), roundToInt32(sy * y), roundToInt32(sx * width),
          roundToInt32(sy * height)};
}

}  // namespace pellora
