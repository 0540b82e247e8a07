#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "recorder/screens/turbojpeg_ptr.h"

// The screens tests' one JPEG decoder (libjpeg-turbo), for checks of what the program wrote.
namespace pellora {

// A JPEG decoded to RGB, with the markers of its segments before the scan.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> headerMarkers;  // in file order, up to the start of the scan

  // The red, green and blue of one pixel.
  std::array<int, 3> at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // APP1…APP15 (Exif, ICC, XMP, …) before the scan; APP0 (JFIF) is not metadata.
  bool hasAppSegments() const {
    for (const uint8_t marker : headerMarkers) {
      if (marker >= 0xE1 && marker <= 0xEF) return true;
    }
    return false;
  }
};

// Adds a test failure (and answers an image of no pixels) when the data is not a complete JPEG.
inline DecodedJpeg decodeJpeg(const std::vector<uint8_t>& jpeg) {
  DecodedJpeg out;
  for (size_t p = 2; p + 4 <= jpeg.size() && jpeg[p] == 0xFF;
       p += 2 + (size_t(jpeg[p + 2]) << 8 | jpeg[p + 3])) {
    out.headerMarkers.push_back(jpeg[p + 1]);
    if (jpeg[p + 1] == 0xDA) break;
  }
  const turbojpeg::HandlePtr decoder(tjInitDecompress());
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                          &out.width, &out.height, &subsampling, &colorspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(decoder.get());
    return DecodedJpeg{};
  }
  out.rgb.resize(size_t(out.width) * size_t(out.height) * 3);
  if (tjDecompress2(decoder.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                    out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0) {
    ADD_FAILURE() << "a broken JPEG: " << tjGetErrorStr2(decoder.get());
    return DecodedJpeg{};
  }
  return out;
}

inline DecodedJpeg decodeJpeg(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  SCOPED_TRACE(path.string());
  return decodeJpeg(data);
}

}  // namespace pellora
