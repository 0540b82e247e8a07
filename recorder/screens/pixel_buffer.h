#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "recorder/screens/pixel_rect.h"

namespace pellora {

// Four-character pixel format codes, as stored in `PixelBuffer::pixelFormat`.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA': bytes B, G, R, A per pixel
// 'BGRX': bytes B, G, R and one of no meaning (a window without alpha); opaque when shown.
inline constexpr uint32_t kPixelFormatBGRX = 0x42475258;

// One captured frame's pixels. Immutable once handed out: streams deliver it as
// `std::shared_ptr<const PixelBuffer>`, and whoever holds that pointer may read the memory
// from any thread for as long as it holds it. A back end that recycles memory must not
// reuse a buffer while anybody else still holds it.
class PixelBuffer {
 public:
  // A buffer with its own zeroed memory, rows of `width * 4` bytes. Sizes below 1 give a
  // buffer without memory (`data()` is null).
  static std::shared_ptr<PixelBuffer> create(int32_t width, int32_t height,
                                             uint32_t pixelFormat = kPixelFormatBGRA);

  // Wraps memory the caller owns (for instance a shared-memory segment); `release` runs
  // once, when the last holder lets go. Throws std::invalid_argument when `rowBytes` is less
  // than `width * 4`.
  static std::shared_ptr<PixelBuffer> wrap(int32_t width, int32_t height, size_t rowBytes,
                                           uint32_t pixelFormat, uint8_t* memory,
                                           std::function<void()> release);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t rowBytes() const { return rowBytes_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  PixelRect bounds() const { return PixelRect::makeSize(width_, height_); }

  // The first byte of the top row; null when the buffer has no memory.
  const uint8_t* data() const { return memory_; }
  // For the producer while it fills the buffer, before handing it out.
  uint8_t* mutableData() { return memory_; }

 private:
  PixelBuffer(int32_t width, int32_t height, size_t rowBytes, uint32_t pixelFormat, uint8_t* memory,
              std::function<void()> release);
  PixelBuffer(int32_t width, int32_t height, uint32_t pixelFormat);

  int32_t width_;
  int32_t height_;
  size_t rowBytes_;
  uint32_t pixelFormat_;
  std::unique_ptr<uint8_t[]> owned_;  // set for buffers made by `create`
  uint8_t* memory_;
  std::function<void()> release_;
};

}  // namespace pellora
