#include "recorder/screens/gray_sample.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "recorder/common/glib_ptr.h"

namespace pellora {
namespace {

constexpr uint64_t kRedWeight = 871;
constexpr uint64_t kGreenWeight = 2929;
constexpr uint64_t kBlueWeight = 296;
constexpr uint64_t kWeightTotal = 4096;

// Channel totals are 16 bits wide: 257 rows of bytes (257 × 255 = 65 535) fit before they are
// folded into the 64-bit cell sums, however tall the crop is.
constexpr int64_t kRowsPerFold = 257;

// The first pixel index of each of `cells` cells over `length` pixels: the smallest k with
// ⌊k·cells/length⌋ ≥ cell, that is ⌈cell·length/cells⌉; entry `cells` is `length`.
template <size_t Cells>
std::array<int64_t, Cells + 1> cellStarts(int64_t length) {
  std::array<int64_t, Cells + 1> starts{};
  for (size_t cell = 0; cell <= Cells; ++cell) {
    starts[cell] = (static_cast<int64_t>(cell) * length + static_cast<int64_t>(Cells) - 1) /
                   static_cast<int64_t>(Cells);
  }
  return starts;
}

// Adds one row's bytes to the per-byte totals. The weights are applied once per cell at
// fold time (the weighted sum of the channel sums equals the sum of the lumas), so the hot
// loop is a plain widening add that the compiler vectorises.
void addRowPlain(const uint8_t* __restrict bytes, int64_t count, uint16_t* __restrict totals) {
  for (int64_t k = 0; k < count; ++k) totals[k] = static_cast<uint16_t>(totals[k] + bytes[k]);
}

// The same loop built for AVX2: twice the bytes per instruction. Every pixel of every frame
// passes here. Chosen at run time (not with target_clones: its load-time resolver runs before
// a sanitizer's runtime is ready).
__attribute__((target("avx2"))) void addRowAvx2(const uint8_t* __restrict bytes, int64_t count,
                                                uint16_t* __restrict totals) {
  for (int64_t k = 0; k < count; ++k) totals[k] = static_cast<uint16_t>(totals[k] + bytes[k]);
}

void addRow(const uint8_t* bytes, int64_t count, uint16_t* totals) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? addRowAvx2 : addRowPlain)(bytes, count, totals);
}

}  // namespace

std::optional<GraySample::Bytes> GraySample::sample(const PixelBuffer& buffer,
                                                    const PixelRect& crop) {
  // The fourth byte is never read, so BGRX needs nothing of its own.
  const bool bgr =
      buffer.pixelFormat() == kPixelFormatBGRA || buffer.pixelFormat() == kPixelFormatBGRX;
  if (!bgr || buffer.data() == nullptr) return std::nullopt;
  const PixelRect inside = crop.clamped(buffer.bounds());
  if (inside.isEmpty()) return std::nullopt;
  return sample(buffer.data(), buffer.rowBytes(), inside);
}

std::optional<GraySample::Bytes> GraySample::sample(const uint8_t* bgra, size_t rowBytes,
                                                    const PixelRect& crop) {
  if (bgra == nullptr || crop.isEmpty() || crop.x < 0 || crop.y < 0) return std::nullopt;
  const int64_t w = crop.width;
  const int64_t h = crop.height;
  const auto columnStarts = cellStarts<width>(w);
  const auto rowStarts = cellStarts<height>(h);

  Bytes out{};
  std::array<bool, byteCount> filled{};
  // B, G, R and A totals of each pixel column of the current cell row.
  std::vector<uint16_t> channelTotals(static_cast<size_t>(w) * 4);
  std::array<uint64_t, width> cellSums{};

  // Folds the channel totals into the luma sums of the current cell row.
  const auto fold = [&] {
    for (int32_t c = 0; c < width; ++c) {
      uint64_t blue = 0;
      uint64_t green = 0;
      uint64_t red = 0;
      for (int64_t j = columnStarts[c]; j < columnStarts[c + 1]; ++j) {
        blue += channelTotals[j * 4];
        green += channelTotals[j * 4 + 1];
        red += channelTotals[j * 4 + 2];
      }
      cellSums[c] += kRedWeight * red + kGreenWeight * green + kBlueWeight * blue;
    }
    std::fill(channelTotals.begin(), channelTotals.end(), 0);
  };

  const uint8_t* origin =
      bgra + static_cast<size_t>(crop.y) * rowBytes + static_cast<size_t>(crop.x) * 4;
  for (int32_t r = 0; r < height; ++r) {
    const int64_t rows = rowStarts[r + 1] - rowStarts[r];
    if (rows == 0) continue;
    cellSums.fill(0);
    int64_t pending = 0;
    for (int64_t i = rowStarts[r]; i < rowStarts[r + 1]; ++i) {
      addRow(origin + static_cast<size_t>(i) * rowBytes, w * 4, channelTotals.data());
      if (++pending == kRowsPerFold) {
        fold();
        pending = 0;
      }
    }
    if (pending > 0) fold();
    for (int32_t c = 0; c < width; ++c) {
      const uint64_t n = static_cast<uint64_t>(rows) *
                         static_cast<uint64_t>(columnStarts[c + 1] - columnStarts[c]);
      if (n == 0) continue;
      const size_t k = static_cast<size_t>(r) * width + c;
      out[k] = static_cast<uint8_t>((cellSums[c] + kWeightTotal / 2 * n) / (kWeightTotal * n));
      filled[k] = true;
    }
  }

  // Cells no pixel fell into, in index order, so every copied value is already final. Row 0
  // and column 0 always hold pixels. A cell of a row that no pixel row fell into copies the
  // cell above, so that a low crop repeats whole rows; any other empty cell lies in an
  // empty column and copies its left neighbour.
  for (size_t k = 0; k < byteCount; ++k) {
    if (filled[k]) continue;
    const size_t r = k / width;
    const bool rowIsEmpty = rowStarts[r + 1] == rowStarts[r];
    if (rowIsEmpty && r > 0) {
      out[k] = out[k - width];
    } else if (k % width != 0) {
      out[k] = out[k - 1];
    } else if (r > 0) {
      out[k] = out[k - width];
    }
  }
  return out;
}

std::string GraySample::base64(const Bytes& sample) {
  const GCharPtr text(g_base64_encode(sample.data(), sample.size()));
  return std::string(text.get());
}

}  // namespace pellora
