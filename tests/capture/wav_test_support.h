/*
 * Reads a WAV back through libsndfile into interleaved floats with its rate, channel count and
 * format, and makes sample values that survive 16-bit PCM exactly, so written and read samples can
 * be compared with ==.
 */
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_header.h"

namespace pellora::testing {

struct WavContents {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;  // interleaved
  // Zero channels, as from a file that could not be opened, gives 0 frames instead of dividing by
  // zero.
  std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
};

inline WavContents readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  WavContents contents;
  // An unopenable file yields empty contents with rate, channels and format all 0.
  if (file == nullptr) return contents;
  contents.rate = info.samplerate;
  contents.channels = info.channels;
  contents.format = info.format;
  contents.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_float(file, contents.samples.data(), info.frames);
  sf_close(file);
  return contents;
}

// A sample value that survives the trip through 16 bits exactly: k / 32768.
inline float exactSample(std::int64_t k) { return float(k) / 32768.0f; }

}  // namespace pellora::testing
