#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pellora::testing {

// The sizes a WAV header claims, as a reader that trusts it sees them.
struct WavHeaderSizes {
  std::uint32_t riff = 0;  // RIFF chunk size: file length - 8
  std::uint32_t data = 0;  // data chunk size in bytes
  std::uint64_t fileBytes = 0;
};

inline WavHeaderSizes readWavHeaderSizes(const std::string& path) {
  WavHeaderSizes sizes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return sizes;
  std::vector<unsigned char> bytes;
  unsigned char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(file);
  sizes.fileBytes = bytes.size();
  const auto word = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
           std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
  };
  if (bytes.size() < 12) return sizes;
  sizes.riff = word(4);
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t length = word(at + 4);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      sizes.data = length;
      break;
    }
    at += 8 + length + (length & 1);
  }
  return sizes;
}

}  // namespace pellora::testing
