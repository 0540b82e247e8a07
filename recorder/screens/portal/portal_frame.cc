#include "recorder/screens/portal/portal_frame.h"

#include <bit>
#include <cstring>
#include <memory>

namespace pellora::portal {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

PixelRect visibleRegion(int32_t frameWidth, int32_t frameHeight, std::optional<PixelRect> crop) {
  const PixelRect frame = PixelRect::makeSize(frameWidth, frameHeight);
  if (frame.isEmpty()) return {};
  if (!crop || crop->isEmpty()) return frame;
  const PixelRect inside = crop->clamped(frame);
  return inside.isEmpty() ? frame : inside;
}

std::optional<FramePixels> locateFrame(size_t length, const FrameLayout& layout,
                                       std::optional<PixelRect> crop) {
  const PixelRect region = visibleRegion(layout.width, layout.height, crop);
  if (region.isEmpty() || layout.stride < layout.width * 4) return std::nullopt;
  // Every row the region touches must lie within the valid bytes.
  const size_t needed = size_t(region.y + region.height - 1) * size_t(layout.stride) +
                        size_t(region.x + region.width) * 4;
  if (layout.offset > length || layout.size > length - layout.offset || needed > layout.size) {
    return std::nullopt;
  }
  return FramePixels{
      layout.offset + size_t(region.y) * size_t(layout.stride) + size_t(region.x) * 4, region,
      size_t(layout.stride)};
}

std::shared_ptr<PixelBuffer> convertFrame(const uint8_t* bytes, size_t length,
                                          const FrameLayout& layout,
                                          std::optional<PixelRect> crop) {
  const auto located = locateFrame(length, layout, crop);
  if (!located || bytes == nullptr) return nullptr;
  const PixelRect region = located->region;
  // Every byte is written below, so the memory starts uninitialised: clearing a whole frame
  // first costs as much as the copy itself.
  const size_t rowBytes = size_t(region.width) * 4;
  std::shared_ptr<uint8_t[]> memory(
      std::make_unique_for_overwrite<uint8_t[]>(rowBytes * size_t(region.height)));
  auto buffer = PixelBuffer::wrap(region.width, region.height, rowBytes, kPixelFormatBGRA,
                                  memory.get(), [memory] {});
  const uint8_t* first = bytes + located->first;
  const bool swap = layout.format == FrameFormat::rgbx || layout.format == FrameFormat::rgba;
  // One pass per row over whole pixels (little-endian words: B G R A from the lowest byte), which
  // the compiler vectorises; alpha is forced opaque, as padding bytes of the x formats are
  // undefined.
  for (int32_t row = 0; row < region.height; ++row) {
    const uint8_t* source = first + size_t(row) * located->stride;
    uint8_t* target = buffer->mutableData() + size_t(row) * rowBytes;
    if (!swap) {
      for (int32_t x = 0; x < region.width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, source + size_t(x) * 4, 4);
        pixel |= 0xFF000000u;
        std::memcpy(target + size_t(x) * 4, &pixel, 4);
      }
    } else {
      for (int32_t x = 0; x < region.width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, source + size_t(x) * 4, 4);
        pixel = ((pixel & 0xFFu) << 16) | (pixel & 0xFF00u) | ((pixel >> 16) & 0xFFu) | 0xFF000000u;
        std::memcpy(target + size_t(x) * 4, &pixel, 4);
      }
    }
  }
  return buffer;
}

}  // namespace pellora::portal
