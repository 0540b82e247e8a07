/*
 * Specifies by test how PixelRect clamps and scales and how GraySample reduces a crop of a
 * four-byte BGR buffer to 128 × 72 one-byte luma cells. It also covers how those cells are encoded
 * as base64. Pixels are weighted with 12-bit Rec. 709 weights, summed per cell, divided with
 * rounding half up, and cells no pixel reaches are filled from their neighbours. referenceSample
 * restates that rule pixel by pixel, and a randomised test compares it with the real sampler
 * across crop shapes. The remaining tests pin single rules: weights, overflow, one pixel per cell,
 * rounding, fill order, rejected input, padded rows, the ignored fourth byte and the encoding.
 */
#include "recorder/screens/gray_sample.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "recorder/screens/pixel_rect.h"

namespace pellora {
namespace {

// Used to probe overflow in clamping and scaling.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(PixelRect, ClampsToTheIntersectionNeverNegative) {
  const PixelRect bounds{0, 0, 100, 50};
  const struct {
    PixelRect rect;
    PixelRect expected;
  } cases[] = {
      {{10, 10, 20, 20}, {10, 10, 20, 20}},       {{-5, -5, 20, 20}, {0, 0, 15, 15}},
      {{90, 40, 20, 20}, {90, 40, 10, 10}},       {{200, 0, 10, 10}, {200, 0, 0, 10}},
      {{0, 60, 10, 10}, {0, 60, 10, 0}},          {{kMax, kMax, kMax, kMax}, {kMax, kMax, 0, 0}},
      {{-kMax, -kMax, kMax, kMax}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height);
    EXPECT_EQ(c.rect.clamped(bounds), c.expected);
  }
  // A rect is empty when either size is zero or negative.
  EXPECT_TRUE(PixelRect::makeXYWH(200, 0, 0, 10).isEmpty());
  EXPECT_TRUE(PixelRect::makeXYWH(0, 0, 10, -1).isEmpty());
  EXPECT_FALSE(PixelRect::makeSize(1, 1).isEmpty());
}

TEST(PixelRect, ScalesEachMemberRoundingHalvesAwayFromZero) {
  const struct {
    PixelRect rect;
    int32_t fw, fh, tw, th;
    PixelRect expected;
  } cases[] = {
      {{0, 0, 640, 360}, 1280, 720, 2560, 1440, {0, 0, 1280, 720}},
      {{1, 1, 3, 5}, 2, 2, 1, 1, {1, 1, 2, 3}},  // 0.5 → 1, 1.5 → 2, 2.5 → 3
      {{-1, -3, 1, 1}, 2, 2, 1, 1, {-1, -2, 1, 1}},
      {{5, 6, 7, 8}, 0, 10, 100, 100, {5, 6, 7, 8}},
      {{5, 6, 7, 8}, 10, -1, 100, 100, {5, 6, 7, 8}},
      {{1, 1, kMax, 1}, 1, 1, 4, 1, {4, 1, kMax, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " -> " << c.tw << "x" << c.th);
    EXPECT_EQ(c.rect.scaled(c.fw, c.fh, c.tw, c.th), c.expected);
  }
}

// A BGRA buffer whose pixels a test sets one by one.
struct Frame {
  Frame(int32_t w, int32_t h) : width(w), height(h), buffer(PixelBuffer::create(w, h)) {}
  void set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
    // Rows are rowBytes apart, which may be more than width × 4.
    uint8_t* p = buffer->mutableData() + static_cast<size_t>(y) * buffer->rowBytes() + x * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0x80;  // alpha plays no part
  }
  void fill(uint8_t r, uint8_t g, uint8_t b) {
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) set(x, y, r, g, b);
    }
  }
  int32_t width, height;
  std::shared_ptr<PixelBuffer> buffer;
};

// The weights 871 + 2929 + 296 sum to 4096, so white gives exactly 255. Red gives (871 × 255 +
// 2048) / 4096 = 54, and blue (296 × 255 + 2048) / 4096 = 18.
TEST(GraySample, UsesTwelveBitRec709Weights) {
  const struct {
    const char* name;
    uint8_t r, g, b;
    uint8_t luma;
  } cases[] = {
      {"white", 255, 255, 255, 255}, {"black", 0, 0, 0, 0},   {"red", 255, 0, 0, 54},
      {"green", 0, 255, 0, 182},     {"blue", 0, 0, 255, 18}, {"grey", 128, 128, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(256, 144);
    frame.fill(c.r, c.g, c.b);
    const auto sample = GraySample::sample(*frame.buffer, frame.buffer->bounds());
    ASSERT_TRUE(sample);
    // The first and last cells are checked.
    EXPECT_EQ((*sample)[0], c.luma);
    EXPECT_EQ((*sample)[GraySample::byteCount - 1], c.luma);
  }
}

TEST(GraySample, SolidCropsOfAnyShapeGiveTheirLumaEverywhere) {
  // Tall and wide crops put thousands of pixels into one cell: no total may overflow.
  const struct {
    int32_t width, height;
  } shapes[] = {{1, 1}, {1, 72 * 400}, {128 * 700, 1}, {129, 73}, {2560, 1440}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height);
    Frame frame(shape.width, shape.height);
    frame.fill(255, 255, 255);
    const auto white = GraySample::sample(*frame.buffer, frame.buffer->bounds());
    ASSERT_TRUE(white);
    EXPECT_TRUE(std::all_of(white->begin(), white->end(), [](uint8_t v) { return v == 255; }));
    frame.fill(10, 200, 30);  // (871·10 + 2929·200 + 296·30 + 2048) / 4096 = 147
    const auto mixed = GraySample::sample(*frame.buffer, frame.buffer->bounds());
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(std::all_of(mixed->begin(), mixed->end(), [](uint8_t v) { return v == 147; }));
  }
}

// The rule written out plainly, pixel by pixel: the luma of each pixel added to its cell,
// cells rounded half up, empty cells filled in index order (a row no pixel row fell into
// repeats the row above; any other empty cell copies its left neighbour).
GraySample::Bytes referenceSample(const PixelBuffer& buffer, const PixelRect& crop) {
  // 64-bit sums and counts cannot overflow here.
  std::vector<uint64_t> sums(GraySample::byteCount), counts(GraySample::byteCount);
  for (int64_t i = 0; i < crop.height; ++i) {
    for (int64_t j = 0; j < crop.width; ++j) {
      const uint8_t* p = buffer.data() + static_cast<size_t>(crop.y + i) * buffer.rowBytes() +
                         static_cast<size_t>(crop.x + j) * 4;
      // Row i goes to cell row i × 72 / height and column j to cell column j × 128 / width, both
      // floored. With 256 columns, j = 3 lands in cell column 1.
      const size_t cell = static_cast<size_t>(i * 72 / crop.height * 128 + j * 128 / crop.width);
      // In memory the bytes are blue, green, red, so p[2] is red.
      sums[cell] += 871u * p[2] + 2929u * p[1] + 296u * p[0];
      ++counts[cell];
    }
  }
  GraySample::Bytes out{};
  for (size_t k = 0; k < out.size(); ++k) {
    const bool rowIsEmpty =
        std::all_of(counts.begin() + (k / 128) * 128, counts.begin() + (k / 128 + 1) * 128,
                    [](uint64_t n) { return n == 0; });
    if (counts[k] > 0) {
      // Adding half the divisor rounds half up: a sum of 4096 over 4 pixels gives (4096 + 8192) /
      // 16384 = 0.
      out[k] = static_cast<uint8_t>((sums[k] + 2048 * counts[k]) / (4096 * counts[k]));
    } else if (rowIsEmpty && k >= 128) {
      out[k] = out[k - 128];
    } else if (k % 128 != 0) {
      out[k] = out[k - 1];
    } else if (k > 0) {
      out[k] = out[k - 128];
    }
  }
  return out;
}

TEST(GraySample, EveryShapeOfRandomPixelsMatchesThePlainRule) {
  // Widths around the vectorised loop's 64-byte steps and their tails, crops off the buffer's
  // origin, and cell rows taller than one fold (257 rows).
  const struct {
    int32_t bufferWidth, bufferHeight;
    PixelRect crop;
  } cases[] = {
      {1, 1, {0, 0, 1, 1}},
      {7, 5, {0, 0, 7, 5}},
      {16, 9, {0, 0, 16, 9}},
      {17, 80, {1, 3, 16, 72}},
      {129, 73, {0, 0, 129, 73}},
      {200, 150, {13, 7, 171, 131}},
      {1920, 1080, {0, 0, 1920, 1080}},
      {1283, 725, {3, 5, 1280, 720}},
      {300, 72 * 300, {0, 0, 300, 72 * 300}},
  };
  // The fixed seed makes every run draw the same pixels.
  std::mt19937 random(2024);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bufferWidth << " x " << c.bufferHeight << " crop " << c.crop.x << ","
                 << c.crop.y << " " << c.crop.width << " x " << c.crop.height);
    const auto buffer = PixelBuffer::create(c.bufferWidth, c.bufferHeight);
    uint8_t* bytes = buffer->mutableData();
    // Padding and rows outside the crop are random too, so reading them would change the result.
    for (size_t i = 0; i < buffer->rowBytes() * static_cast<size_t>(c.bufferHeight); ++i) {
      bytes[i] = static_cast<uint8_t>(random());
    }
    const auto sample = GraySample::sample(*buffer, c.crop);
    ASSERT_TRUE(sample);
    const auto expected = referenceSample(*buffer, c.crop);
    for (size_t k = 0; k < expected.size(); ++k) {
      // Stops at the first wrong cell and names its column and row.
      ASSERT_EQ((*sample)[k], expected[k]) << "cell " << k % 128 << "," << k / 128;
    }
  }
}

TEST(GraySample, OneCellPerPixelForA128By72Crop) {
  // The crop sits inside a larger buffer; every pixel gets its own value.
  Frame frame(140, 80);
  // White around the crop shows up if pixels outside it are read.
  frame.fill(255, 255, 255);
  for (int32_t y = 0; y < 72; ++y) {
    for (int32_t x = 0; x < 128; ++x)
      frame.set(x + 5, y + 3, (x * 2) & 0xFF, y * 3, (x + y) & 0xFF);
  }
  const auto sample = GraySample::sample(*frame.buffer, {5, 3, 128, 72});
  ASSERT_TRUE(sample);
  for (int32_t y = 0; y < 72; ++y) {
    for (int32_t x = 0; x < 128; ++x) {
      // With 128 × 72 pixels, i × 72 / 72 is i, so each cell is exactly one pixel's rounded luma.
      const uint32_t luma = 871 * ((x * 2) & 0xFF) + 2929 * (y * 3) + 296 * ((x + y) & 0xFF);
      ASSERT_EQ((*sample)[y * 128 + x], (luma + 2048) / 4096) << x << "," << y;
    }
  }
}

TEST(GraySample, AveragesEachCellRoundingHalfUp) {
  // 256 × 144: each cell is 2 × 2 pixels. Cell 0 mixes luma 0, 0, 0 and 1 (in 12-bit units
  // 0 and 4096 → mean 1024 → rounds to 0); cell 1 mixes 0, 0, 1, 1 (mean 2048 → rounds up).
  Frame frame(256, 144);
  // The test relies on the other pixels of a new buffer reading as black; cell 2 stays 0.
  frame.set(1, 1, 1, 1, 1);
  frame.set(2, 0, 1, 1, 1);
  frame.set(3, 1, 1, 1, 1);
  const auto sample = GraySample::sample(*frame.buffer, frame.buffer->bounds());
  ASSERT_TRUE(sample);
  EXPECT_EQ((*sample)[0], 0);
  EXPECT_EQ((*sample)[1], 1);
  EXPECT_EQ((*sample)[2], 0);
}

TEST(GraySample, FillsCellsNoPixelFallsInto) {
  // 64 × 36: pixel column j lands in cell column 2j, row i in cell row 2i; odd columns copy
  // their left neighbour, odd rows copy the row above.
  Frame frame(64, 36);
  for (int32_t y = 0; y < 36; ++y) {
    for (int32_t x = 0; x < 64; ++x) frame.set(x, y, 0, (x + 3 * y) & 0xFF, 0);
  }
  const auto sample = GraySample::sample(*frame.buffer, frame.buffer->bounds());
  ASSERT_TRUE(sample);
  const auto green = [](int32_t x, int32_t y) {
    // Only green is non-zero, so only its weight applies.
    return static_cast<uint8_t>((2929u * ((x + 3 * y) & 0xFF) + 2048) / 4096);
  };
  for (int32_t r = 0; r < 72; ++r) {
    for (int32_t c = 0; c < 128; ++c) {
      // Cell column c and row r come from pixel c / 2, r / 2.
      ASSERT_EQ((*sample)[r * 128 + c], green(c / 2, r / 2)) << "cell " << c << "," << r;
    }
  }
}

TEST(GraySample, ASinglePixelFillsTheWholeSample) {
  Frame frame(3, 3);
  frame.fill(0, 0, 0);
  frame.set(1, 1, 255, 255, 255);
  // The crop's single pixel fills all cells through the fill rules, which also shows that the crop
  // offset is applied.
  const auto sample = GraySample::sample(*frame.buffer, {1, 1, 1, 1});
  ASSERT_TRUE(sample);
  GraySample::Bytes white;
  white.fill(255);
  EXPECT_EQ(*sample, white);
}

TEST(GraySample, GivesNothingWithoutUsablePixels) {
  Frame frame(10, 10);
  EXPECT_FALSE(GraySample::sample(*frame.buffer, {10, 0, 5, 5}));     // right of the buffer
  EXPECT_FALSE(GraySample::sample(*frame.buffer, {-20, -20, 5, 5}));  // above and left
  EXPECT_FALSE(GraySample::sample(*frame.buffer, {0, 0, 0, 5}));
  // A buffer in a format other than BGRA or BGRX gives no sample, as does an empty buffer.
  EXPECT_FALSE(GraySample::sample(*PixelBuffer::create(10, 10, 0x34323076), {0, 0, 5, 5}));
  EXPECT_FALSE(GraySample::sample(*PixelBuffer::create(0, 0), {0, 0, 5, 5}));
  // A crop partly outside is clamped first.
  EXPECT_TRUE(GraySample::sample(*frame.buffer, {5, 5, 100, 100}));
}

TEST(GraySample, ReadsWrappedMemoryWithPaddedRows) {
  // Rows of 64 bytes for 10 pixels; the padding holds white that must not be read.
  std::vector<uint8_t> memory(64 * 4, 255);
  // Each row's first 40 bytes, 10 pixels, are black; the padding after them stays white.
  for (int32_t y = 0; y < 4; ++y) std::fill_n(memory.begin() + y * 64, 40, 0);
  bool released = false;
  {
    const auto buffer = PixelBuffer::wrap(10, 4, 64, kPixelFormatBGRA, memory.data(),
                                          [&released] { released = true; });
    const auto sample = GraySample::sample(*buffer, buffer->bounds());
    ASSERT_TRUE(sample);
    EXPECT_TRUE(std::all_of(sample->begin(), sample->end(), [](uint8_t v) { return v == 0; }));
  }
  EXPECT_TRUE(released);
  // A row pitch of 39 bytes cannot hold 10 four-byte pixels, so wrap throws.
  EXPECT_THROW(PixelBuffer::wrap(10, 4, 39, kPixelFormatBGRA, memory.data(), nullptr),
               std::invalid_argument);
}

TEST(GraySample, AWindowWithoutAlphaSamplesWhateverItsFourthByteHolds) {
  const auto grey = [](uint32_t format, uint8_t fourth) {
    auto buffer = PixelBuffer::create(4, 4, format);
    for (int32_t i = 0; i < 16; ++i) {
      // Each pixel gets its own blue, green and red so that all sixteen cells differ.
      const uint8_t pixel[] = {uint8_t(i * 5), uint8_t(i * 9), uint8_t(i * 13), fourth};
      std::copy_n(pixel, 4, buffer->mutableData() + i * 4);
    }
    return GraySample::sample(*buffer, buffer->bounds());
  };
  const auto opaque = grey(kPixelFormatBGRA, 255);
  ASSERT_TRUE(opaque);
  // A BGRX buffer samples the same as opaque BGRA whatever its fourth byte holds, so that byte is
  // never read as alpha.
  EXPECT_EQ(grey(kPixelFormatBGRX, 0), opaque);
  EXPECT_EQ(grey(kPixelFormatBGRX, 77), opaque);
}

TEST(GraySample, EncodesAsStandardBase64) {
  GraySample::Bytes sample{};
  // i × 7 wraps modulo 256.
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<uint8_t>(i * 7);
  const std::string text = GraySample::base64(sample);
  // Nine thousand two hundred sixteen bytes, a multiple of three, become 12288 characters with no
  // padding.
  EXPECT_EQ(text.size(), 12288u);
  EXPECT_EQ(text.substr(0, 8), "AAcOFRwj");  // 0, 7, 14, 21, 28, 35
  EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
  gsize length = 0;
  // Decoding with GLib checks the text against an independent decoder.
  std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(text.c_str(), &length),
                                                     &g_free);
  ASSERT_EQ(length, sample.size());
  EXPECT_EQ(std::memcmp(decoded.get(), sample.data(), sample.size()), 0);
}

}  // namespace
}  // namespace pellora
