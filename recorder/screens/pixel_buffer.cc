/*
 * Makes pixel buffers that either own zeroed memory sized from width and height, or wrap memory
 * from elsewhere and call a release callback when the buffer is destroyed. Both factories hand out
 * shared pointers.
 */
#include "recorder/screens/pixel_buffer.h"

#include <stdexcept>
#include <utility>

namespace pellora {

std::shared_ptr<PixelBuffer> PixelBuffer::create(int32_t width, int32_t height,
                                                 uint32_t pixelFormat) {
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, pixelFormat));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(int32_t width, int32_t height, size_t rowBytes,
                                               uint32_t pixelFormat, uint8_t* memory,
                                               std::function<void()> release) {
  // Readers trust width, height and rowBytes to stay inside the memory.
  if (memory != nullptr && width > 0 && height > 0 && rowBytes < static_cast<size_t>(width) * 4) {
    // Width 100 with rowBytes 399 lands here; null memory or a non-positive size is not checked.
    throw std::invalid_argument("pixel rows shorter than the width");
  }
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, rowBytes, pixelFormat, memory, std::move(release)));
}

PixelBuffer::PixelBuffer(int32_t width, int32_t height, uint32_t pixelFormat)
    : width_(width), height_(height), rowBytes_(0), pixelFormat_(pixelFormat), memory_(nullptr) {
  // A non-positive size leaves no memory: rowBytes stays 0 and data is null.
  if (width <= 0 || height <= 0) return;
  rowBytes_ = static_cast<size_t>(width) * 4;
  owned_ = std::make_unique<uint8_t[]>(rowBytes_ * static_cast<size_t>(height));
  memory_ = owned_.get();
}

PixelBuffer::PixelBuffer(int32_t width, int32_t height, size_t rowBytes, uint32_t pixelFormat,
                         uint8_t* memory, std::function<void()> release)
    : width_(width),
      height_(height),
      rowBytes_(rowBytes),
      pixelFormat_(pixelFormat),
      memory_(memory),
      release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() {
  // Runs only when wrap was given a callback; owned memory is freed by owned_.
  if (release_) release_();
}

}  // namespace pellora
