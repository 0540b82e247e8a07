#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "recorder/screens/image.h"
#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"

namespace pellora {

// Screenshots as JPEG files: at most 1920 pixels on the longer side, quality 0.8, no
// application segments but APP0, written atomically. Stateless; any thread.
struct JpegWriter {
  static constexpr int32_t maxLongSide = 1920;
  static constexpr double quality = 0.8;

  struct Written {
    int32_t width = 0;  // pixels of the encoded image
    int32_t height = 0;
    int64_t bytes = 0;  // size of the file
    bool operator==(const Written&) const = default;
  };

  class Failure : public std::exception {
   public:
    enum class Kind {
      cannotDraw,    // the image could not be redrawn at its new size
      cannotEncode,  // the encoder could not be set up or did not finish
    };
    explicit Failure(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

   private:
    Kind kind_;
  };

  // An independent copy of `crop` clamped to the buffer (BGRX copied with opaque alpha);
  // nothing when the buffer is not BGRA or BGRX, has no memory, or the clamped crop is empty.
  static std::optional<Image> image(const PixelBuffer& buffer, const PixelRect& crop);

  // scaledToFit, encode (with withoutMetadata) and write. Throws Failure or FileFailure.
  static Written writeShot(const Image& image, const std::filesystem::path& path);

  // The size an image of `size` is written at: unchanged when its longer side is at most
  // `longSide`, else both sides × longSide / longer side, rounded, at least 1. Never larger.
  static PixelSize fittedSize(PixelSize size, int32_t longSide);
  // A copy of `image` at fittedSize, downscaled by area averaging. Throws cannotDraw.
  static Image scaledToFit(const Image& image, int32_t longSide);
  // Baseline JPEG (4:2:0) at `quality` in 0…1, alpha ignored, passed through withoutMetadata.
  // Throws cannotEncode.
  static std::vector<uint8_t> encode(const Image& image, double quality);
  // Drops APP1…APP15 segments (EXIF, XMP, ICC profiles and the like) before the scan and
  // keeps everything else. Data that is not a JPEG passes unchanged, and so does data with a
  // malformed segment length. Never longer than its input.
  static std::vector<uint8_t> withoutMetadata(std::span<const uint8_t> data);
  // Writes `bytes` to `path` + ".tmp", then renames it onto `path`. On failure the temporary
  // file is removed (as far as that succeeds) and FileFailure is thrown: `write` when
  // writing fails, `writeUnknown` when the rename does.
  static void write(std::span<const uint8_t> bytes, const std::filesystem::path& path);
};

}  // namespace pellora
