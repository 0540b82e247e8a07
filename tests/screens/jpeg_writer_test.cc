/*
 * Tests JpegWriter's static helpers, from cropping a pixel buffer into an Image, through scaling
 * to fit 1920 pixels and stripping APP1 to APP15 segments, to writing bytes to disk through a
 * ".tmp" sibling that is renamed into place. Images are built in memory, by solid or by hand, and
 * checked by decoding the written file with decodeJpeg. The write tests cause failures with a
 * per-process file size limit or with a folder at the target. They then check that no temporary or
 * partial file remains, and that modes and symlinked temporaries turn out as each case table
 * expects.
 */
#include "recorder/screens/jpeg_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "recorder/screens/file_failure.h"
#include "tests/screens/decoded_jpeg.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using pellora::testing::TempDir;

// Reads the whole file as raw bytes, with no text-mode translation.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fills every pixel with b, g, r, 255 in that order, so byte 0 of a pixel is blue and callers pass
// their colour blue first.
Image solid(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r) {
  Image image(width, height);
  for (size_t i = 0; i < image.byteCount(); i += 4) {
    image.data()[i] = b;
    image.data()[i + 1] = g;
    image.data()[i + 2] = r;
    image.data()[i + 3] = 255;
  }
  return image;
}

TEST(JpegWriter, WritesDecodableJpegsAtMost1920OnTheLongerSide) {
  // Each case traces the longer-side rule: 3840 × 1600 scales by 1920 / 3840 = 0.5 to 1920 × 800,
  // 1000 × 3000 scales by 0.64 to 640 × 1920, 1 × 5000 keeps a width of 1 rather than 0.384, and 7
  // × 3 is not enlarged.
  const struct {
    int32_t width, height;
    int32_t expectedWidth, expectedHeight;
  } cases[] = {
      {3840, 1600, 1920, 800},
      {1920, 1080, 1920, 1080},
      {1000, 3000, 640, 1920},
      {1, 5000, 1, 1920},
      {7, 3, 7, 3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    // Every case writes to the same path, so each write replaces the previous case's file.
    const fs::path path = dir.path() / "shot.jpg";
    const JpegWriter::Written written =
        JpegWriter::writeShot(solid(c.width, c.height, 40, 90, 200), path);
    // Written must report the encoded size, and it has to match the file on disk byte for byte.
    EXPECT_EQ(written, (JpegWriter::Written{c.expectedWidth, c.expectedHeight,
                                            static_cast<int64_t>(fs::file_size(path))}));
    // A successful write leaves no ".tmp" sibling behind.
    EXPECT_FALSE(fs::exists(dir.path() / "shot.jpg.tmp"));
    const DecodedJpeg decoded = decodeJpeg(readFile(path));
    EXPECT_FALSE(decoded.hasAppSegments());
    ASSERT_EQ(decoded.width, c.expectedWidth);
    ASSERT_EQ(decoded.height, c.expectedHeight);
    // Colour survives scaling and encoding: the centre pixel is still the orange-red.
    const auto centre = decoded.at(decoded.width / 2, decoded.height / 2);
    // decoded.at gives red, green, blue, the reverse of the BGRA input, so 200 is checked first;
    // the tolerance of 8 allows for lossy compression.
    EXPECT_NEAR(centre[0], 200, 8);
    EXPECT_NEAR(centre[1], 90, 8);
    EXPECT_NEAR(centre[2], 40, 8);
  }
}

// Sizes already within the limit come back unchanged, and 2400 × 1600 scales by 0.8 to 1920 ×
// 1280.
TEST(JpegWriter, FittedSizeNeverEnlarges) {
  EXPECT_EQ(JpegWriter::fittedSize({1920, 1920}, 1920), (PixelSize{1920, 1920}));
  EXPECT_EQ(JpegWriter::fittedSize({10, 10}, 1920), (PixelSize{10, 10}));
  EXPECT_EQ(JpegWriter::fittedSize({2400, 1600}, 1920), (PixelSize{1920, 1280}));
  // 3841 × 1 → 1920 × 0.4998: never 0.
  EXPECT_EQ(JpegWriter::fittedSize({3841, 1}, 1920), (PixelSize{1920, 1}));
}

TEST(JpegWriter, ScalingKeepsAnEdgeWhereItWas) {
  // Left half black, right half white; after halving, the edge is still in the middle.
  Image image(400, 100);
  for (int32_t y = 0; y < 100; ++y) {
    // Only x from 200 up is written, with all four bytes set to 255; the offset (y × 400 + x) × 4
    // assumes rows of exactly 400 × 4 bytes.
    for (int32_t x = 200; x < 400; ++x) std::fill_n(image.data() + (y * 400 + x) * 4, 4, 255);
  }
  const Image scaled = JpegWriter::scaledToFit(image, 200);
  ASSERT_EQ(scaled.width(), 200);
  ASSERT_EQ(scaled.height(), 50);
  // Row 25 is the middle of the 50-row result.
  const uint8_t* row = scaled.data() + 25 * scaled.rowBytes();
  // Columns 90 and 110 lie ten pixels either side of the edge at 100 in the halved image, so a
  // shifted edge or a blur wider than that fails these green-channel checks.
  EXPECT_LT(row[90 * 4 + 1], 8);
  EXPECT_GT(row[110 * 4 + 1], 247);
}

TEST(JpegWriter, ImageIsAnIndependentCopyOfTheClampedCrop) {
  auto buffer = PixelBuffer::create(10, 10);
  // Byte 0 of pixel i holds i, so each value names its source position: row 7, column 8 holds 78.
  for (int32_t i = 0; i < 100; ++i) buffer->mutableData()[i * 4] = static_cast<uint8_t>(i);
  // The 5 × 5 crop at (8, 7) runs past the 10 × 10 buffer and is clamped to columns 8–9 and rows
  // 7–9, which gives 2 × 3.
  auto image = JpegWriter::image(*buffer, {8, 7, 5, 5});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 2);
  EXPECT_EQ(image->height(), 3);
  // Zeroing the source pixel after the crop must not reach the image, which still reads 78.
  buffer->mutableData()[(7 * 10 + 8) * 4] = 0;
  EXPECT_EQ(image->data()[0], 78);
  EXPECT_EQ(image->data()[4], 79);
  // The third image row starts at source row 9, column 8: 9 × 10 + 8 = 98.
  EXPECT_EQ(image->data()[2 * image->rowBytes()], 98);

  EXPECT_FALSE(JpegWriter::image(*buffer, {0, 20, 10, 10}));  // wholly below
  // A buffer created with this format value gives no image, even for a crop that lies inside it.
  EXPECT_FALSE(JpegWriter::image(*PixelBuffer::create(10, 10, 0x34323076), {0, 0, 5, 5}));
}

TEST(JpegWriter, ImageOfAWindowWithoutAlphaIsOpaqueAndKeepsItsColours) {
  // A depth-24 window's fourth byte is whatever the server left there, usually 0.
  const struct {
    uint32_t format;
    uint8_t alpha;
  } cases[] = {{kPixelFormatBGRX, 255}, {kPixelFormatBGRA, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto buffer = PixelBuffer::create(3, 2, c.format);
    for (int32_t i = 0; i < 6; ++i) {
      // Pixel i holds 10 + i, 20 + i, 30 + i and a zero fourth byte, so each channel names its
      // source pixel.
      const uint8_t pixel[] = {uint8_t(10 + i), uint8_t(20 + i), uint8_t(30 + i), 0};
      std::copy_n(pixel, 4, buffer->mutableData() + i * 4);
    }
    // The 2 × 2 crop at x = 1 takes columns 1–2 of both rows of the 3 × 2 buffer.
    auto image = JpegWriter::image(*buffer, {1, 0, 2, 2});
    ASSERT_TRUE(image);
    for (int32_t i = 0; i < 4; ++i) {
      // Image pixel i sits at row i / 2, column i % 2 of the crop, so its source index is row × 3
      // + 1 + column; for example, pixel 3 maps to 1 × 3 + 1 + 1 = 5.
      const int32_t source = (i / 2) * 3 + 1 + i % 2;
      const uint8_t* pixel = image->data() + i * 4;
      EXPECT_EQ(pixel[0], 10 + source);
      EXPECT_EQ(pixel[1], 20 + source);
      EXPECT_EQ(pixel[2], 30 + source);
      EXPECT_EQ(pixel[3], c.alpha);
    }
  }
}

// Builds one marker segment: 0xFF, the marker, then a big-endian length that counts its own two
// bytes plus the payload, so a 5-byte payload gives 0x00 0x07.
Bytes segment(uint8_t marker, Bytes payload) {
  const size_t length = payload.size() + 2;
  // Sized up front: GCC 12 at -O3 misreads an insert after a short initializer list as an
  // out-of-bounds copy.
  Bytes out(4 + payload.size());
  out[0] = 0xFF;
  out[1] = marker;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(JpegWriter, WithoutMetadataDropsApp1ToApp15Only) {
  const Bytes soi = {0xFF, 0xD8};
  const Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0});
  const Bytes exif = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2});
  const Bytes icc = segment(0xE2, {'I', 'C', 'C'});
  const Bytes app15 = segment(0xEF, {1});
  const Bytes quant = segment(0xDB, {0, 1, 2, 3});
  const Bytes comment = segment(0xFE, {'h', 'i'});
  // A scan whose entropy data holds bytes that look like an APP1 marker.
  const Bytes scan = join({segment(0xDA, {1, 2}), {0x12, 0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD9}});
  // APP1 to APP15 are dropped wherever they sit, while APP0, the comment and other segments stay.
  // The walk stops at the scan, so the 0xFF 0xE1 inside its entropy data survives. A byte other
  // than 0xFF between segments ends the walk, and the rest is copied unchanged, icc included.
  const struct {
    const char* name;
    Bytes in;
    Bytes expected;
  } cases[] = {
      {"APP1 first, APP0 kept", join({soi, exif, app0, quant, scan}),
       join({soi, app0, quant, scan})},
      {"every APPn but APP0", join({soi, app0, icc, comment, app15, quant, scan}),
       join({soi, app0, comment, quant, scan})},
      {"nothing to remove", join({soi, app0, quant, scan}), join({soi, app0, quant, scan})},
      {"not a JPEG", join({{0x89, 'P', 'N', 'G'}, exif}), join({{0x89, 'P', 'N', 'G'}, exif})},
      {"four bytes or fewer", {0xFF, 0xD8, 0xFF, 0xE1}, {0xFF, 0xD8, 0xFF, 0xE1}},
      {"segment running past the end", join({soi, exif, {0xFF, 0xDB, 0x01, 0x00, 0x01}}),
       join({soi, exif, {0xFF, 0xDB, 0x01, 0x00, 0x01}})},
      {"length below two", join({soi, exif, {0xFF, 0xE1, 0x00, 0x00, 0xAB, 0xCD}}),
       join({soi, exif, {0xFF, 0xE1, 0x00, 0x00, 0xAB, 0xCD}})},
      {"garbage between segments stops the walk", join({soi, exif, {0x00}, icc}),
       join({soi, {0x00}, icc})},
      {"short tail copied", join({soi, exif, {0xFF, 0xD9}}), join({soi, {0xFF, 0xD9}})},
  };
  // The whole input comes back unchanged in several cases: when it does not open with 0xFF 0xD8,
  // when it is four bytes or fewer, when a length runs past the end (0x0100 with one byte left),
  // or when a length is below two. In each of these the exif segment before the fault survives
  // too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JpegWriter::withoutMetadata(c.in), c.expected);
  }
}

// Caps the size of files this process may write, for as long as it lives.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, and the hard limit stays as saved; the destructor restores
  // both the limits and the earlier SIGXFSZ handler.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of the signal
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  // The limits in force before construction, put back on destruction.
  rlimit saved_{};
  // The SIGXFSZ disposition that SIG_IGN replaced.
  void (*previous_)(int) = nullptr;
};

TEST(JpegWriter, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "0001.jpg";
  // 64 KiB is sixteen times the 4096-byte limit, so the write has to fail partway through.
  const Bytes bytes(64 * 1024, 0xAB);
  try {
    // It is scoped inside the try so the limit is lifted during unwinding, before the catch and
    // the checks below touch the filesystem.
    const FileSizeLimit limit(4096);
    JpegWriter::write(bytes, target);
    FAIL() << "wrote past the file size limit";
  } catch (const FileFailure& failure) {
    EXPECT_EQ(failure.kind(), FileFailure::Kind::write);
    EXPECT_EQ(failure.error(), EFBIG);
    EXPECT_STREQ(failure.what(), "File too large");
  }
  // The failed write removes its temporary and never creates the target.
  EXPECT_FALSE(fs::exists(dir.path() / "0001.jpg.tmp"));
  EXPECT_FALSE(fs::exists(target));
}

TEST(JpegWriter, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder where the file should go: the rename onto it fails with EISDIR.
  const fs::path target = dir.path() / "0001.jpg";
  fs::create_directories(target / "inside");
  const Bytes bytes = {1, 2, 3};
  try {
    JpegWriter::write(bytes, target);
    FAIL() << "renamed onto a folder";
  } catch (const FileFailure& failure) {
    // A failed rename reports writeUnknown with the rename's errno, unlike the failed write above,
    // which reports write.
    EXPECT_EQ(failure.kind(), FileFailure::Kind::writeUnknown);
    EXPECT_EQ(failure.error(), EISDIR);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "0001.jpg.tmp"));
}

TEST(JpegWriter, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "shot.jpg";
  // The older content is longer than the four new bytes, so writing in place without truncating
  // would leave its tail behind.
  std::ofstream(target) << "an older, longer file than the new one";
  const Bytes bytes = {0xFF, 0xD8, 0xFF, 0xD9};
  JpegWriter::write(bytes, target);
  EXPECT_EQ(readFile(target), bytes);
}

TEST(JpegWriter, ShotsAreTheOwnersAloneAndAStaleTemporaryIsNeverWrittenThrough) {
  // With umask 022, a file created with the usual 0666 comes out 0644, so the 0600 results below
  // must come from the writer itself.
  const pellora::testing::ScopedUmask umask(022);
  enum class Before { nothing, shot0644, staleTemporary, linkedTemporary };
  // An existing 0644 shot keeps its mode, a stale 0644 temporary does not pass its mode on, and a
  // temporary that is a symlink is not followed.
  const struct {
    const char* name;
    Before before;
    int mode;
  } cases[] = {
      {"a new shot", Before::nothing, 0600},
      {"a shot over an older one keeps its mode", Before::shot0644, 0644},
      {"a temporary left by a crash", Before::staleTemporary, 0600},
      {"a temporary that links elsewhere", Before::linkedTemporary, 0600},
  };
  const Bytes bytes = {0xFF, 0xD8, 0xFF, 0xD9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "shot.jpg";
    const fs::path temporary = dir.path() / "shot.jpg.tmp";
    const fs::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "not a shot";
    if (c.before == Before::shot0644) {
      std::ofstream(target) << "older";
      fs::permissions(target, fs::perms(0644));
    } else if (c.before == Before::staleTemporary) {
      std::ofstream(temporary) << "half a shot";
      fs::permissions(temporary, fs::perms(0644));
    } else if (c.before == Before::linkedTemporary) {
      fs::create_symlink(elsewhere, temporary);
    }
    JpegWriter::write(bytes, target);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_EQ(pellora::testing::modeOf(target), c.mode);
    // The temporary path is gone whatever it held before, the symlink included.
    EXPECT_FALSE(fs::exists(temporary));
    // The symlink's target still holds its own ten bytes, so nothing was written through the link.
    EXPECT_EQ(readFile(elsewhere), Bytes({'n', 'o', 't', ' ', 'a', ' ', 's', 'h', 'o', 't'}));
  }
}

}  // namespace
}  // namespace pellora
