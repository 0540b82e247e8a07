#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>

#include "recorder/screens/gray_sample.h"
#include "recorder/screens/jpeg_writer.h"
#include "recorder/screens/pixel_buffer.h"

namespace pellora {
namespace {

// A frame with some texture, so nothing is a trivially uniform page of memory.
std::shared_ptr<PixelBuffer> frame(int32_t width, int32_t height) {
  auto buffer = PixelBuffer::create(width, height);
  std::mt19937 random(7);
  uint8_t* pixels = buffer->mutableData();
  for (size_t i = 0; i < buffer->rowBytes() * static_cast<size_t>(height); i += 4) {
    const uint32_t value = random();
    pixels[i] = static_cast<uint8_t>(value);
    pixels[i + 1] = static_cast<uint8_t>(value >> 8);
    pixels[i + 2] = static_cast<uint8_t>((i / 4) % 251);
    pixels[i + 3] = 255;
  }
  return buffer;
}

constexpr int32_t kWidth = 2560;
constexpr int32_t kHeight = 1440;

// The floor the grey sample is measured against: every byte of the frame read once, in order,
// summed as 64-bit words.
void BM_SequentialRead2560x1440(benchmark::State& state) {
  const auto buffer = frame(kWidth, kHeight);
  const size_t words = buffer->rowBytes() * kHeight / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t sum = 0;
    const uint8_t* bytes = buffer->data();
    for (size_t i = 0; i < words; ++i) {
      uint64_t word;
      std::memcpy(&word, bytes + i * sizeof word, sizeof word);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer->rowBytes()) * kHeight);
}
BENCHMARK(BM_SequentialRead2560x1440)->Unit(benchmark::kMillisecond);

void BM_GraySample2560x1440(benchmark::State& state) {
  const auto buffer = frame(kWidth, kHeight);
  for (auto _ : state) {
    auto sample = GraySample::sample(*buffer, buffer->bounds());
    benchmark::DoNotOptimize(sample);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer->rowBytes()) * kHeight);
}
BENCHMARK(BM_GraySample2560x1440)->Unit(benchmark::kMillisecond);

// A full-HD frame as is, and a 4K frame that has to be scaled down first.
void BM_WriteShot(benchmark::State& state) {
  const auto buffer = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto image = JpegWriter::image(*buffer, buffer->bounds());
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("pellora-bench-" + std::to_string(::getpid()) + ".jpg");
  for (auto _ : state) {
    const JpegWriter::Written written = JpegWriter::writeShot(*image, path);
    benchmark::DoNotOptimize(written);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteShot)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora
