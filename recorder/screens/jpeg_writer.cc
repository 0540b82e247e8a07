#include "recorder/screens/jpeg_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pixman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "recorder/common/private_files.h"
#include "recorder/common/unique_fd.h"
#include "recorder/screens/file_failure.h"
#include "recorder/screens/turbojpeg_ptr.h"

namespace pellora {
namespace {

struct PixmanImageUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImagePtr = std::unique_ptr<pixman_image_t, PixmanImageUnref>;

struct PixmanParamsFree {
  void operator()(pixman_fixed_t* params) const { std::free(params); }
};
using PixmanParamsPtr = std::unique_ptr<pixman_fixed_t, PixmanParamsFree>;

// A pixman view of an image's own memory, no copy. On a little-endian machine a8r8g8b8 is
// the byte order B, G, R, A, the images' order.
PixmanImagePtr pixmanView(const Image& image) {
  static_assert(std::endian::native == std::endian::little);
  return PixmanImagePtr(
      pixman_image_create_bits(PIXMAN_a8r8g8b8, image.width(), image.height(),
                               reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(image.data())),
                               static_cast<int>(image.rowBytes())));
}

// A new file at `path` for the owner alone. A stale one of a crashed run is taken away first
// and never written through: it could be a link planted in a shared folder.
UniqueFd createTemporary(const std::filesystem::path& path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  UniqueFd file(::open(path.c_str(), flags, kPrivateFileMode));
  if (file.get() < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) {
    file = UniqueFd(::open(path.c_str(), flags, kPrivateFileMode));
  }
  return file;
}

// 0, or the errno that stopped the write. The file takes the mode of the one it replaces, if
// any; else it is private.
int writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
              const std::filesystem::path& replaced) {
  UniqueFd file = createTemporary(path);
  if (file.get() < 0) return errno;
  struct stat existing {};
  if (::stat(replaced.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(file.get(), existing.st_mode & 0777) != 0) {
    return errno;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  // Closed here rather than by the owner, so a late write error is seen.
  return ::close(file.release()) == 0 ? 0 : errno;
}

}  // namespace

const char* JpegWriter::Failure::what() const noexcept {
  switch (kind_) {
    case Kind::cannotDraw:
      return "the image could not be redrawn at its new size";
    case Kind::cannotEncode:
      return "the image could not be encoded as JPEG";
  }
  return "the image could not be written";
}

std::optional<Image> JpegWriter::image(const PixelBuffer& buffer, const PixelRect& crop) {
  const bool opaque = buffer.pixelFormat() == kPixelFormatBGRX;
  if ((buffer.pixelFormat() != kPixelFormatBGRA && !opaque) || buffer.data() == nullptr) {
    return std::nullopt;
  }
  const PixelRect inside = crop.clamped(buffer.bounds());
  if (inside.isEmpty()) return std::nullopt;
  return Image::copyOf(buffer.data(), buffer.rowBytes(), inside, opaque);
}

PixelSize JpegWriter::fittedSize(PixelSize size, int32_t longSide) {
  const int32_t longer = std::max(size.width, size.height);
  if (longer <= longSide) return size;
  const double factor = static_cast<double>(longSide) / longer;
  return {std::max(roundToInt32(size.width * factor), 1),
          std::max(roundToInt32(size.height * factor), 1)};
}

Image JpegWriter::scaledToFit(const Image& image, int32_t longSide) {
  const PixelSize to = fittedSize({image.width(), image.height()}, longSide);
  Image scaled(to.width, to.height);
  if (to.width == image.width() && to.height == image.height()) {
    std::copy_n(image.data(), image.byteCount(), scaled.data());
    return scaled;
  }
  if (image.rowBytes() > INT_MAX) throw Failure(Failure::Kind::cannotDraw);
  PixmanImagePtr source = pixmanView(image);
  PixmanImagePtr target = pixmanView(scaled);
  if (!source || !target) throw Failure(Failure::Kind::cannotDraw);

  // The transform maps target pixels to source pixels: `factor` source pixels per target pixel
  // on each axis (never below 1: the fitted size only shrinks).
  const double factorX = static_cast<double>(image.width()) / to.width;
  const double factorY = static_cast<double>(image.height()) / to.height;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(factorX),
                              pixman_double_to_fixed(factorY));
  // Area averaging: each target pixel is the mean of the source pixels it covers (a box as
  // wide as the factor, sampled at quarter-pixel phases), with no ringing at window edges and
  // text, and a tap count that grows with the factor rather than with a windowed sinc's support.
  int valueCount = 0;
  PixmanParamsPtr params(pixman_filter_create_separable_convolution(
      &valueCount, pixman_double_to_fixed(factorX), pixman_double_to_fixed(factorY),
      PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 2, 2));
  if (!params || !pixman_image_set_transform(source.get(), &transform) ||
      !pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(),
                               valueCount)) {
    throw Failure(Failure::Kind::cannotDraw);
  }
  // Pixels past the edges repeat the edge, so the border keeps its colour instead of fading
  // towards transparent black.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0,
                           to.width, to.height);
  return scaled;
}

std::vector<uint8_t> JpegWriter::encode(const Image& image, double quality) {
  turbojpeg::HandlePtr encoder(tjInitCompress());
  if (!encoder) throw Failure(Failure::Kind::cannotEncode);
  if (image.rowBytes() > INT_MAX) throw Failure(Failure::Kind::cannotEncode);
  const int jpegQuality = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(encoder.get(), image.data(), image.width(), static_cast<int>(image.rowBytes()),
                  image.height(), TJPF_BGRX, &output, &size, TJSAMP_420, jpegQuality, 0);
  turbojpeg::BufferPtr owned(output);
  if (status != 0 || output == nullptr) throw Failure(Failure::Kind::cannotEncode);
  return withoutMetadata(std::span<const uint8_t>(output, size));
}

std::vector<uint8_t> JpegWriter::withoutMetadata(std::span<const uint8_t> data) {
  const auto unchanged = [&] { return std::vector<uint8_t>(data.begin(), data.end()); };
  const size_t length = data.size();
  if (length <= 4 || data[0] != 0xFF || data[1] != 0xD8) return unchanged();
  std::vector<uint8_t> out;
  out.reserve(length);
  out.push_back(0xFF);
  out.push_back(0xD8);
  size_t p = 2;
  while (p + 4 <= length) {
    if (data[p] != 0xFF) break;
    const uint8_t marker = data[p + 1];
    if (marker == 0xDA) break;  // start of scan: entropy-coded data follows
    const size_t segmentLength = (size_t{data[p + 2]} << 8) | data[p + 3];
    // The length counts its own two bytes; less is no segment at all.
    if (segmentLength < 2) return unchanged();
    const size_t end = p + 2 + segmentLength;
    if (end > length) return unchanged();
    if (marker < 0xE1 || marker > 0xEF) out.insert(out.end(), data.begin() + p, data.begin() + end);
    p = end;
  }
  out.insert(out.end(), data.begin() + p, data.end());
  return out;
}

void JpegWriter::write(std::span<const uint8_t> bytes, const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  if (const int error = writeFile(temporary, bytes, path); error != 0) {
    ::unlink(temporary.c_str());
    throw FileFailure(FileFailure::Kind::write, temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw FileFailure(FileFailure::Kind::writeUnknown, path, error > 0 ? error : EIO);
  }
}

JpegWriter::Written JpegWriter::writeShot(const Image& image, const std::filesystem::path& path) {
  const PixelSize size = fittedSize({image.width(), image.height()}, maxLongSide);
  std::vector<uint8_t> bytes;
  if (size.width == image.width() && size.height == image.height()) {
    bytes = encode(image, quality);
  } else {
    bytes = encode(scaledToFit(image, maxLongSide), quality);
  }
  write(bytes, path);
  return {size.width, size.height, static_cast<int64_t>(bytes.size())};
}

}  // namespace pellora
