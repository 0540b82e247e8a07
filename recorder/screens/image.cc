#include "recorder/screens/image.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace pellora {

namespace {

// The alpha byte (the fourth in memory) of a pixel read as one native word.
constexpr uint32_t kAlphaBits =
    std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

}  // namespace

Image::Image(int32_t width, int32_t height) : width_(width), height_(height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("an image needs a positive size");
  pixels_ = std::make_unique<uint8_t[]>(byteCount());
}

Image Image::copyOf(const uint8_t* bgra, size_t rowBytes, const PixelRect& crop, bool opaque) {
  Image image(crop.width, crop.height);
  const uint8_t* from =
      bgra + static_cast<size_t>(crop.y) * rowBytes + static_cast<size_t>(crop.x) * 4;
  uint8_t* to = image.data();
  for (int32_t row = 0; row < crop.height; ++row) {
    std::memcpy(to, from, image.rowBytes());
    if (opaque) {
      // Whole words, so the compiler vectorises it; the pixels are in memory order B, G, R, A.
      for (int32_t x = 0; x < crop.width; ++x) {
        uint32_t word;
        std::memcpy(&word, to + size_t(x) * 4, 4);
        word |= kAlphaBits;
        std::memcpy(to + size_t(x) * 4, &word, 4);
      }
    }
    from += rowBytes;
    to += image.rowBytes();
  }
  return image;
}

}  // namespace pellora
