// CPU time and peak resident memory of pellora-recorder recording for 60 s (microphone and
// system audio, two captures mixed into one file) next to pw-record recording the same
// microphone for the same time, both at once. Goal: pellora-recorder at most 1.5x
// pw-record's CPU time, and under 25 MB peak resident memory.
//
//   scripts/test-env build/release/bench/record/record_bench
//
// The tones that keep both busy are played by pw-play; PELLORA_BENCH_SECONDS shortens the
// recording for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Usage {
  double cpuSeconds = 0;
  double peakMegabytes = 0;
};

std::string onPath(const std::string& program) {
  gchar* path = g_find_program_in_path(program.c_str());
  std::string found = path ? path : program;
  g_free(path);
  return found;
}

// Starts `argv` with its output discarded. Its stdin is a pipe whose write end stays open in
// this process (and is returned), so that a reader of stdin does not see it end.
pid_t start(const std::vector<std::string>& argv, int* stdinWriter = nullptr) {
  int input[2];
  if (pipe(input) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(input[0], STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(input[0]);
    close(input[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(input[0]);
  if (stdinWriter) {
    *stdinWriter = input[1];
  } else {
    close(input[1]);
  }
  return pid;
}

Usage finish(pid_t pid, int signal) {
  kill(pid, signal);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024};
}

void RecordBesidePwRecord(benchmark::State& state) {
  const char* override = std::getenv("PELLORA_BENCH_SECONDS");
  const int seconds = override ? std::atoi(override) : 60;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pellora-record-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto tone = [&](int hz) {
    const auto file = dir / ("tone-" + std::to_string(hz) + ".wav");
    const pid_t sox = start({onPath("sox"), "-n", "-r", "48000", "-c", "1", file.string(), "synth",
                             std::to_string(seconds + 10), "sine", std::to_string(hz)});
    waitpid(sox, nullptr, 0);
    return file.string();
  };
  const std::string mic = tone(440);
  const std::string other = tone(1000);

  for (auto _ : state) {
    const pid_t micFeed = start({onPath("pw-play"), "--target", "test-mic-feed", mic});
    const pid_t player = start({onPath("pw-play"), other});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int recorderInput = -1;
    const pid_t recorder =
        start({PELLORA_RECORDER_PATH, "record", "--out", (dir / "pellora.wav").string(),
               "--exclude-pid", std::to_string(micFeed)},
              &recorderInput);
    const pid_t reference =
        start({onPath("pw-record"), "--target", "test-mic", (dir / "pw-record.wav").string()});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage ours = finish(recorder, SIGTERM);
    close(recorderInput);
    const Usage theirs = finish(reference, SIGINT);
    finish(micFeed, SIGKILL);
    finish(player, SIGKILL);
    state.counters["recorder_cpu_s"] = ours.cpuSeconds;
    state.counters["recorded_s"] =
        double(std::filesystem::file_size(dir / "pellora.wav")) / (48000 * 4);
    state.counters["pw_record_cpu_s"] = theirs.cpuSeconds;
    state.counters["cpu_ratio"] = theirs.cpuSeconds > 0 ? ours.cpuSeconds / theirs.cpuSeconds : 0;
    state.counters["recorder_peak_MB"] = ours.peakMegabytes;
    state.counters["pw_record_peak_MB"] = theirs.peakMegabytes;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(RecordBesidePwRecord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
