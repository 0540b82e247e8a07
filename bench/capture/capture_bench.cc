// The input callback for one 1024-frame quantum (2-channel microphone + stereo tap: mix,
// meter, queue), and writer throughput to a WAV file on disk with and without resampling.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "recorder/capture/audio_recorder.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "recorder/capture/wav_file.h"
#include "recorder/capture/wav_writer.h"

namespace pellora {
namespace {

std::string scratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("pellora-bench-") + std::to_string(getpid()) + "-" + name))
      .string();
}

void BM_InputCallback1024Frames(benchmark::State& state) {
  FakeAudioHardware hardware;
  hardware.addDevice({10, "mic", "Mic", {2}, {}, 48000});
  hardware.addDevice({20, "out", "Out", {}, {2}, 48000});
  hardware.setDefaultOutput(20);
  RecordingRequest request;
  request.mic = InputDevice{10, "mic", "Mic"};
  request.path = scratchPath("callback.wav");
  AudioRecorder recorder(hardware, request, [] {});

  constexpr std::uint32_t frames = 1024;
  std::vector<float> mic(frames * 2), tap(frames * 2);
  for (std::uint32_t i = 0; i < frames * 2; ++i) {
    mic[i] = 0.3f * std::sin(0.01f * float(i));
    tap[i] = 0.2f * std::cos(0.013f * float(i));
  }
  const AudioBuffer buffers[2] = {{2, frames * 8, mic.data()}, {2, frames * 8, tap.data()}};
  const AudioBufferList list{2, buffers};
  const AudioTimeStamp stamp{hardware.currentHostTime(), true};
  for (auto _ : state) {
    hardware.deliver(recorder.aggregateDevice(), list, stamp);
  }
  state.SetItemsProcessed(state.iterations() * frames);
  recorder.stop();
  std::filesystem::remove(request.path);
}
BENCHMARK(BM_InputCallback1024Frames);

// Queues a minute of stereo audio at `rate` in 1024-frame writes into a ring that holds it
// all, then closes: the time is the writer thread's drain into the file plus the final header.
void BM_WriterThroughput(benchmark::State& state) {
  const double rate = double(state.range(0));
  constexpr double seconds = 60;
  const auto total = std::uint64_t(rate * seconds);
  std::vector<float> block(1024 * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(0.02f * float(i));
  const std::string path = scratchPath("throughput.wav");
  for (auto _ : state) {
    WavWriter::Options options;
    options.path = path;
    options.deviceRate = rate;
    options.ringFrames = std::size_t(total);
    WavWriter writer(options);
    for (std::uint64_t done = 0; done < total;) {
      const auto n = std::uint32_t(std::min<std::uint64_t>(1024, total - done));
      if (writer.write(block.data(), n) != 0) state.SkipWithError("dropped a write");
      done += n;
    }
    writer.close();
  }
  // Real time = seconds of audio per second of work.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(std::int64_t(state.iterations() * total));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriterThroughput)
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The writer thread's file work for a minute of 48 kHz audio, in the 100 ms pieces its drains
// take: plain writes (0) against writes with the header rewritten after every piece and an
// fdatasync every 10 s of audio (1), as a recording runs. Real time = audio seconds per
// second of work.
void BM_WavFileDurability(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  constexpr double seconds = 60;
  constexpr std::uint32_t piece = 4800;
  constexpr int piecesPerSync = 100;
  std::vector<float> block(piece * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(0.02f * float(i));
  const std::string path = scratchPath("durability.wav");
  const auto pieces = int(seconds * 48000 / piece);
  for (auto _ : state) {
    auto file = WavFile::create(path, 48000);
    for (int p = 0; p < pieces; ++p) {
      if (file->write(block.data(), piece) != 0) state.SkipWithError("write failed");
      if (!durable) continue;
      if (file->refreshHeader() != 0) state.SkipWithError("header refresh failed");
      if ((p + 1) % piecesPerSync == 0 && file->syncData() != 0) {
        state.SkipWithError("fdatasync failed");
      }
    }
    if (file->close() != 0) state.SkipWithError("close failed");
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WavFileDurability)
    ->ArgName("durable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace pellora

BENCHMARK_MAIN();
