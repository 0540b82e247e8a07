// CPU per poll of the microphone watch with 20 audio client processes connected (pw-record
// on the default source), on the running PipeWire:
//   - BM_LivePoll: one poll in this process: the layer's pending events, then
//     MicActivity::snapshot() with the identities cached (the steady state of a watch);
//   - BM_FirstLookNaming: a snapshot that names all 20 processes (a fresh MicActivity);
//   - BM_WatchMicProgram: `pellora-recorder watch-mic --interval-ms 250` as its own process
//     for 5 s after its first second; its user + system CPU time divided by its polls.
//
//   scripts/test-env build/release/bench/watchmic/watchmic_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/mic_activity.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 20;

// Children started here, stopped (SIGTERM, then reaped) when this ends.
class Children {
 public:
  ~Children() { stopAll(); }

  void stopAll() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

  pid_t spawn(std::vector<std::string> argv, int stdinFd = -1) {
    std::vector<char*> args;
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::vector<pid_t> pids_;
};

// 20 recorders writing into a temporary folder, for the length of one benchmark.
struct Clients {
  Clients() {
    char pattern[] = "/tmp/pellora-watchmic-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    for (int i = 0; i < kClients; ++i) {
      std::string file = std::to_string(i);
      file += ".wav";
      children.spawn({"pw-record", (folder / file).string()});
    }
    std::this_thread::sleep_for(1500ms);  // connected and running
  }
  ~Clients() {
    children.stopAll();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  Children children;
};

void drainMainQueue() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main queue until the layer sees all clients capturing (or 10 s pass).
std::size_t settle(pellora::MicActivity& activity) {
  std::size_t active = 0;
  for (int i = 0; i < 200 && active < kClients; ++i) {
    drainMainQueue();
    active = activity.snapshot().size();
    if (active < kClients) std::this_thread::sleep_for(50ms);
  }
  return active;
}

void BM_LivePoll(benchmark::State& state) {
  Clients clients;
  pellora::MicActivity activity(pellora::systemAudioHardware());
  std::size_t active = 0;
  try {
    active = settle(activity);
    for (auto _ : state) {
      drainMainQueue();
      benchmark::DoNotOptimize(activity.snapshot());
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  state.counters["capturing"] = double(active);
}
BENCHMARK(BM_LivePoll)->Unit(benchmark::kMicrosecond);

void BM_FirstLookNaming(benchmark::State& state) {
  Clients clients;
  std::size_t active = 0;
  try {
    pellora::MicActivity warm(pellora::systemAudioHardware());
    settle(warm);
    for (auto _ : state) {
      pellora::MicActivity activity(pellora::systemAudioHardware());
      active = activity.snapshot().size();
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  state.counters["capturing"] = double(active);
}
BENCHMARK(BM_FirstLookNaming)->Unit(benchmark::kMillisecond);

// CPU seconds all threads of `pid` have run so far (the scheduler's nanosecond counts; the
// clock-tick counts of /proc/<pid>/stat are too coarse for a mostly idle process).
double cpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream schedstat(it->path() / "schedstat");
    unsigned long long runNs = 0;
    if (schedstat >> runNs) total += double(runNs) / 1e9;
  }
  return total;
}

void BM_WatchMicProgram(benchmark::State& state) {
  constexpr int kIntervalMs = 250;
  constexpr auto kMeasured = 5s;
  Clients clients;
  double perPoll = 0;
  for (auto _ : state) {
    int input[2];
    if (::pipe(input) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    Children watch;
    const pid_t pid = watch.spawn(
        {PELLORA_RECORDER_PATH, "watch-mic", "--interval-ms", std::to_string(kIntervalMs)},
        input[0]);
    ::close(input[0]);
    std::this_thread::sleep_for(1s);  // start-up, the first look and its naming
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const double after = cpuSeconds(pid);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(input[1]);  // the end of stdin stops the watch
    state.SetIterationTime(seconds);
    perPoll = (after - before) / (seconds * 1000.0 / kIntervalMs);
  }
  state.counters["cpu_us_per_poll"] = perPoll * 1e6;
}
BENCHMARK(BM_WatchMicProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
