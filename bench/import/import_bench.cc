// Converts one generated hour of 44.1 kHz stereo MP3 to WAV, in turn with
// `pellora-recorder convert` and with `ffmpeg -i in.mp3 -c:a pcm_s16le out.wav`, each as
// its own process. Reports wall time per run and the process's peak resident memory.
// `pellora-recorder version` alongside gives what the program costs before any conversion:
// FFmpeg's libraries, loaded only by convert, must not count there.
//
//   import_bench [--minutes=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path gFolder;
fs::path gInput;

struct ProcessCost {
  int status = -1;
  double peakMegabytes = 0;
};

// Runs argv to its end (stdout and stderr inherited) and returns its exit status and
// maximum resident set size.
ProcessCost runMeasured(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::map<std::string, double> gPeakMegabytes;

void measure(benchmark::State& state, const std::string& name,
             std::vector<std::string> (*command)(const fs::path& output)) {
  const fs::path output = gFolder / (name + ".wav");
  double peak = 0;
  for (auto _ : state) {
    const ProcessCost cost = runMeasured(command(output));
    state.PauseTiming();
    if (cost.status != 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    peak = std::max(peak, cost.peakMegabytes);
    fs::remove(output);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak;
  gPeakMegabytes[name] = peak;
}

std::vector<std::string> pelloraCommand(const fs::path& output) {
  return {PELLORA_RECORDER_PATH, "convert", gInput.string(), output.string()};
}

std::vector<std::string> ffmpegCommand(const fs::path& output) {
  return {"/usr/bin/ffmpeg", "-nostdin", "-v",        "error",        "-i",
          gInput.string(),   "-c:a",     "pcm_s16le", output.string()};
}

std::vector<std::string> versionCommand(const fs::path&) {
  return {PELLORA_RECORDER_PATH, "version"};
}

void BM_PelloraVersion(benchmark::State& state) { measure(state, "version", versionCommand); }
void BM_PelloraConvert(benchmark::State& state) { measure(state, "pellora", pelloraCommand); }
void BM_FfmpegCommandLine(benchmark::State& state) { measure(state, "ffmpeg", ffmpegCommand); }

BENCHMARK(BM_PelloraVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PelloraConvert)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegCommandLine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--minutes=", 10) == 0) {
      minutes = std::atoi(argv[i] + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  std::string pattern = (fs::temp_directory_path() / "pellora-import-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  gFolder = pattern;
  gInput = gFolder / "hour.mp3";
  // Pink noise with a tone over it, so the encoder has real work and the file real content.
  const std::string source = "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=" +
                             std::to_string(minutes * 60);
  std::fprintf(stderr, "making %d minutes of 44.1 kHz stereo MP3...\n", minutes);
  const ProcessCost made =
      runMeasured({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-ac",
                   "2", "-c:a", "libmp3lame", "-b:a", "128k", gInput.string()});
  if (made.status != 0) {
    std::fprintf(stderr, "could not make the input file\n");
    fs::remove_all(gFolder);
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(gFolder);
  return 0;
}
