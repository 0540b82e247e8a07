#include "recorder/screens/image.h"

#include <cstring>
#include <stdexcept>

namespace pellora {

Image::Image(int32_t width, int32_t height) : width_(width), height_(height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("an image needs a positive size");
  pixels_ = std::make_unique<uint8_t[]>(byteCount());
}

Image Image::copyOf(const uint8_t* bgra, size_t rowBytes, const PixelRect& crop) {
  Image image(crop.width, crop.height);
  const uint8_t* from =
      bgra + static_cast<size_t>(crop.y) * rowBytes + static_cast<size_t>(crop.x) * 4;
  uint8_t* to = image.data();
  for (int32_t row = 0; row < crop.height; ++row) {
    std::memcpy(to, from, image.rowBytes());
    from += rowBytes;
    to += image.rowBytes();
  }
  return image;
}

}  // namespace pellora
