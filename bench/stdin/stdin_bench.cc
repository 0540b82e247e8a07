// Peak resident memory of the stdin reader while a peer writes 1 GB of short lines non-stop and
// the main thread is busy: every line costs it a few microseconds more than the reader needs to
// read and classify one, so the reader is always ahead. The hand-over's bound holds the peer
// back at the pipe; without it (the "unbounded" reference, the limits set beyond reach) the
// lines pile up on the main queue. Goal: the bounded peak stays within a few MB of the start,
// whatever the volume.
//
//   build/release/bench/stdin/stdin_bench
//
// Each case runs in a child process of its own, so that its peak (ru_maxrss from wait4) is its
// own. PELLORA_BENCH_STDIN_MB changes the bounded volume (default 1024); the unbounded
// reference writes 128 MB, enough to show the growth without taking the machine's memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "recorder/cli/line_hand_over.h"
#include "recorder/cli/stop_triggers.h"

namespace pellora {
namespace {

using Clock = std::chrono::steady_clock;

// What the desktop application sends most: a capture request with a crop.
constexpr std::string_view kLine =
    R"({"cmd":"capture","window":4711,"trigger":"auto","crop":{"x":0,"y":40,"w":640,"h":360}})";
constexpr auto kBusyPerLine = std::chrono::microseconds(5);

struct Result {
  std::uint64_t lines = 0;  // lines the main thread took
  double startRssMb = 0;    // before the peer started
  double seconds = 0;       // from the first byte written to the end of input taken
};

double rssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024;
}

// The child's whole life: the reader on a pipe, a peer thread writing `bytes` of lines, and a
// main thread that spins `kBusyPerLine` on every line it takes.
Result flood(std::uint64_t bytes, LineHandOver::Limits limits) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) _exit(2);
  Result result;
  std::optional<StopReason> stopped;
  StopTriggers triggers([&](StopReason reason) { stopped = reason; },
                        [&](const std::string&) {
                          ++result.lines;
                          const auto until = Clock::now() + kBusyPerLine;
                          while (Clock::now() < until) {
                          }
                        });
  triggers.start(fds[0], limits);
  result.startRssMb = rssMb();
  const auto started = Clock::now();
  std::thread peer([&] {
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk.append(kLine).push_back('\n');
    for (std::uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = write(fds[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      // Whole chunks only: a partial write is finished before the next one.
      for (std::size_t done = std::size_t(n); done < chunk.size();) {
        const ssize_t more = write(fds[1], chunk.data() + done, chunk.size() - done);
        if (more <= 0) break;
        done += std::size_t(more);
      }
      sent += chunk.size();
    }
    close(fds[1]);
  });
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  peer.join();
  return result;
}

void BM_StdinFloodPeakMemory(benchmark::State& state, bool bounded) {
  const char* override = std::getenv("PELLORA_BENCH_STDIN_MB");
  const std::uint64_t megabytes =
      bounded ? (override ? std::strtoull(override, nullptr, 10) : 1024) : 128;
  const std::uint64_t bytes = megabytes << 20;
  LineHandOver::Limits limits;
  if (!bounded) {
    limits.lines = std::numeric_limits<std::size_t>::max();
    limits.bytes = std::numeric_limits<std::size_t>::max();
  }
  for (auto _ : state) {
    int report[2];
    if (pipe(report) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      const Result result = flood(bytes, limits);
      const ssize_t ignored = write(report[1], &result, sizeof result);
      (void)ignored;
      _exit(0);
    }
    close(report[1]);
    Result result;
    const bool reported = read(report[0], &result, sizeof result) == ssize_t(sizeof result);
    close(report[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the flooded child did not finish");
      return;
    }
    state.SetIterationTime(result.seconds);
    state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024;
    state.counters["start_rss_mb"] = result.startRssMb;
    state.counters["megabytes"] = double(megabytes);
    state.counters["lines"] = double(result.lines);
  }
}
BENCHMARK_CAPTURE(BM_StdinFloodPeakMemory, bounded, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_StdinFloodPeakMemory, unbounded_reference, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pellora
