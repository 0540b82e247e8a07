#include "recorder/screens/portal/portal_frame.h"

#include <cstring>

namespace pellora::portal {

PixelRect visibleRegion(int32_t frameWidth, int32_t frameHeight, std::optional<PixelRect> crop) {
  const PixelRect frame = PixelRect::makeSize(frameWidth, frameHeight);
  if (frame.isEmpty()) return {};
  if (!crop || crop->isEmpty()) return frame;
  const PixelRect inside = crop->clamped(frame);
  return inside.isEmpty() ? frame : inside;
}

std::shared_ptr<PixelBuffer> convertFrame(const uint8_t* bytes, size_t length,
                                          const FrameLayout& layout,
                                          std::optional<PixelRect> crop) {
  const PixelRect region = visibleRegion(layout.width, layout.height, crop);
  if (region.isEmpty() || bytes == nullptr || layout.stride < layout.width * 4) return nullptr;
  // Every row the region touches must lie within the valid bytes.
  const size_t needed = size_t(region.y + region.height - 1) * size_t(layout.stride) +
                        size_t(region.x + region.width) * 4;
  if (layout.offset > length || layout.size > length - layout.offset || needed > layout.size) {
    return nullptr;
  }
  auto buffer = PixelBuffer::create(region.width, region.height);
  const uint8_t* first =
      bytes + layout.offset + size_t(region.y) * size_t(layout.stride) + size_t(region.x) * 4;
  const bool swap = layout.format == FrameFormat::rgbx || layout.format == FrameFormat::rgba;
  for (int32_t row = 0; row < region.height; ++row) {
    const uint8_t* source = first + size_t(row) * size_t(layout.stride);
    uint8_t* target = buffer->mutableData() + size_t(row) * buffer->rowBytes();
    if (!swap) {
      std::memcpy(target, source, size_t(region.width) * 4);
      for (int32_t x = 0; x < region.width; ++x) target[x * 4 + 3] = 0xFF;
    } else {
      for (int32_t x = 0; x < region.width; ++x) {
        target[x * 4 + 0] = source[x * 4 + 2];
        target[x * 4 + 1] = source[x * 4 + 1];
        target[x * 4 + 2] = source[x * 4 + 0];
        target[x * 4 + 3] = 0xFF;
      }
    }
  }
  return buffer;
}

}  // namespace pellora::portal
