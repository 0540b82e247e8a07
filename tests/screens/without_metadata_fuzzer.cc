// libFuzzer target for JpegWriter::withoutMetadata: it must never crash, never grow its
// input, only remove bytes, keep the start-of-image of a JPEG, and leave anything else
// untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "recorder/screens/jpeg_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const std::vector<uint8_t> output = pellora::JpegWriter::withoutMetadata(input);
  if (output.size() > size) __builtin_trap();
  const bool isJpeg = size > 4 && data[0] == 0xFF && data[1] == 0xD8;
  if (!isJpeg && (output.size() != size || std::memcmp(output.data(), data, size) != 0)) {
    __builtin_trap();
  }
  if (isJpeg && (output.size() < 2 || output[0] != 0xFF || output[1] != 0xD8)) __builtin_trap();
  // Only removes: the output is a subsequence of the input.
  size_t next = 0;
  for (const uint8_t byte : output) {
    while (next < size && data[next] != byte) ++next;
    if (next == size) __builtin_trap();
    ++next;
  }
  return 0;
}
