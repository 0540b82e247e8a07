#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"

namespace pellora {

// A 128 × 72 thumbnail of 8-bit luma, row by row from the top: byte r * 128 + c is the cell in
// row r and column c. Stateless; any thread.
struct GraySample {
  static constexpr int32_t width = 128;
  static constexpr int32_t height = 72;
  static constexpr size_t byteCount = 9216;

  using Bytes = std::array<uint8_t, byteCount>;

  // The sample of `crop` clamped to the buffer; nothing when the buffer is not BGRA or BGRX,
  // has no memory, or the clamped crop is empty.
  static std::optional<Bytes> sample(const PixelBuffer& buffer, const PixelRect& crop);

  // The core on raw BGRA memory with rows of `rowBytes` bytes; `crop` must lie inside it.
  // Pixel column j of a w-wide crop falls into cell column ⌊j·128/w⌋, row i into ⌊i·72/h⌋;
  // a cell is the mean of 871·R + 2929·G + 296·B over its pixels, / 4096, rounded half up
  // (alpha ignored). Cells no pixel falls into (crops under 128 × 72) repeat their
  // neighbour: the cell above in a row no pixel row reaches, else the cell to the left.
  // Nothing for an empty crop.
  static std::optional<Bytes> sample(const uint8_t* bgra, size_t rowBytes, const PixelRect& crop);

  // Standard base64 with padding, no line breaks: 12 288 characters.
  static std::string base64(const Bytes& sample);
};

}  // namespace pellora
