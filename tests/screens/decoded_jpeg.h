#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace pellora {

// A JPEG the program wrote, decoded to RGB for checks of its size and colours.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// Adds a test failure (and answers an empty image) when the file is not a JPEG.
inline DecodedJpeg decodeJpeg(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
  DecodedJpeg out;
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), data.data(), data.size(), &out.width, &out.height,
                          &subsampling, &colorspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << path;
    return out;
  }
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  EXPECT_EQ(tjDecompress2(decoder.get(), data.data(), data.size(), out.rgb.data(), out.width, 0,
                          out.height, TJPF_RGB, 0),
            0);
  return out;
}

}  // namespace pellora
