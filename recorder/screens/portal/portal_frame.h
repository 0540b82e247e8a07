#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"

// Where a video frame of a portal stream lies in PipeWire's shared memory, and its copy into a
// BGRA buffer of its own. Pure: the stream code hands in the mapped bytes and the buffer's
// metadata.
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

// The visible region's place in a buffer of `length` bytes: its first pixel's byte offset, its
// size and the stride. Nothing when the region is empty or any row it touches lies outside the
// valid bytes.
struct FramePixels {
  size_t first = 0;
  PixelRect region;
  size_t stride = 0;
};
std::optional<FramePixels> locateFrame(size_t length, const FrameLayout& layout,
                                       std::optional<PixelRect> crop);

// Whether the frame's bytes can be handed out as they are, as BGRX (blue, green, red, and a
// byte the thumbnails and JPEGs never show).
inline bool lendable(FrameFormat format) {
  return format == FrameFormat::bgrx || format == FrameFormat::bgra;
}

// The visible region of the frame as an opaque BGRA buffer (the "x" formats' padding byte and
// an alpha channel alike become 255: the thumbnails and JPEGs have no transparency). Null when
// the layout does not fit in `bytes` or the region is empty.
std::shared_ptr<PixelBuffer> convertFrame(const uint8_t* bytes, size_t length,
                                          const FrameLayout& layout, std::optional<PixelRect> crop);

}  // namespace pellora::portal
