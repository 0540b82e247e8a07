#pragma once

#include <cstdint>

namespace pellora {

// A rectangle in whole pixels of a frame buffer or image; origin at the top-left corner,
// y growing downward. Used for frame contents and crops.
struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  static constexpr PixelRect makeXYWH(int32_t x, int32_t y, int32_t width, int32_t height) {
    return {x, y, width, height};
  }
  static constexpr PixelRect makeSize(int32_t width, int32_t height) {
    return {0, 0, width, height};
  }

  constexpr bool isEmpty() const { return width <= 0 || height <= 0; }

  // The intersection with `bounds`, never negative in size: a rectangle outside `bounds`
  // comes back with width or height 0. Exact for every input (no int32 overflow).
  PixelRect clamped(const PixelRect& bounds) const;

  // Maps this rectangle from a (fromWidth, fromHeight) space into (toWidth, toHeight), each
  // member rounded to nearest with halves away from zero. A non-positive `from` size leaves
  // the rectangle unchanged. Results beyond the int32 range saturate.
  PixelRect scaled(int32_t fromWidth, int32_t fromHeight, int32_t toWidth, int32_t toHeight) const;

  bool operator==(const PixelRect&) const = default;
};

// A capture or image size in pixels.
struct PixelSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// round(value) with halves away from zero, saturated to the int32 range; NaN gives 0.
int32_t roundToInt32(double value);

}  // namespace pellora
