#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"

// One video frame of a portal stream, copied out of PipeWire's shared memory into a BGRA
// buffer of its own. Pure: the stream code hands in the mapped bytes and the buffer's metadata.
namespace pellora::portal {

// The four-byte raw formats the stream asks for, in byte order.
enum class FrameFormat { bgrx, rgbx, bgra, rgba };

struct FrameLayout {
  FrameFormat format = FrameFormat::bgrx;
  int32_t width = 0;  // of the negotiated video size
  int32_t height = 0;
  int32_t stride = 0;  // bytes per row in the buffer, at least width × 4
  size_t offset = 0;   // of the first row within `bytes`
  size_t size = 0;     // valid bytes from `offset`
};

// The part of the frame that holds the picture: the crop region when it is set and lies
// within the frame (a window stream's fixed-size buffer has the window at the top left and
// transparent pixels around it), else the whole frame. Empty when nothing is left.
PixelRect visibleRegion(int32_t frameWidth, int32_t frameHeight, std::optional<PixelRect> crop);

// The visible region of the frame as an opaque BGRA buffer (the "x" formats' padding byte and
// an alpha channel alike become 255: the thumbnails and JPEGs have no transparency). Null when
// the layout does not fit in `bytes` or the region is empty.
std::shared_ptr<PixelBuffer> convertFrame(const uint8_t* bytes, size_t length,
                                          const FrameLayout& layout, std::optional<PixelRect> crop);

}  // namespace pellora::portal
