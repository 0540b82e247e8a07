#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "recorder/screens/pixel_rect.h"

namespace pellora {

// An independent BGRA image (bytes B, G, R, A; colour premultiplied by alpha) with its own
// memory, rows of exactly `width * 4` bytes. Move-only; screenshots are made of these.
class Image {
 public:
  // A zeroed image; sizes must be positive.
  Image(int32_t width, int32_t height);

  // A copy of `crop` (which must lie inside the source) out of BGRA memory with rows of
  // `rowBytes` bytes; with `opaque`, every alpha byte is set to 255 as it is copied (a source
  // whose fourth byte has no meaning).
  static Image copyOf(const uint8_t* bgra, size_t rowBytes, const PixelRect& crop,
                      bool opaque = false);

  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t rowBytes() const { return static_cast<size_t>(width_) * 4; }
  size_t byteCount() const { return rowBytes() * static_cast<size_t>(height_); }
  uint8_t* data() { return pixels_.get(); }
  const uint8_t* data() const { return pixels_.get(); }

 private:
  int32_t width_;
  int32_t height_;
  std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace pellora
