/*
 * Test helpers that drive the PipeWire session through command-line tools run without a shell,
 * each looked up on PATH first. tool() is the shared way to run a short command: toneFile,
 * PulseModule, VirtualSource and graphDump all go through it, so any failing command fails the
 * test. VirtualSource relies on its PulseModule member: the null sink "<name>-feed" is loaded
 * before the node is created and linked. pumpUntil and pollUntil wait for a condition by polling,
 * and toneAmplitude measures one frequency with a Goertzel filter.
 */
#include "tests/support/audio_test_env.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

namespace pellora::testing {

using namespace std::chrono_literals;

namespace {
// Subprocess runs a path; the tools are found on PATH like a shell would.
std::vector<std::string> resolved(std::vector<std::string> argv) {
  // GLib returns a newly allocated full path, or null when the program is not found; in that case
  // argv is left unchanged.
  if (gchar* path = g_find_program_in_path(argv.front().c_str())) {
    argv.front() = path;
    g_free(path);
  }
  return argv;
}
}  // namespace

std::filesystem::path toneFile(const std::filesystem::path& dir, double hz, double seconds) {
  // Only the whole-hertz part names the file, so a later call with the same whole hertz reuses the
  // existing file whatever `seconds` it asks for.
  const auto file = dir / ("tone-" + std::to_string(int(hz)) + ".wav");
  if (!std::filesystem::exists(file)) {
    tool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file.string(), "synth",
          std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.3"});
  }
  return file;
}

std::unique_ptr<Subprocess> play(const std::filesystem::path& file, const std::string& target) {
  return std::make_unique<Subprocess>(resolved({"pw-play", "--target", target, file.string()}));
}

std::unique_ptr<Subprocess> spawn(std::vector<std::string> argv) {
  return std::make_unique<Subprocess>(resolved(std::move(argv)));
}

std::string tool(std::vector<std::string> argv) {
  const std::string command = argv.front();
  const ProcessResult result = runProcess(resolved(std::move(argv)), {}, 20s);
  EXPECT_EQ(result.status, 0) << command << ": " << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

PulseModule::PulseModule(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"pactl", "load-module"});
  index_ = tool(std::move(arguments));
}

PulseModule::~PulseModule() { unload(); }

void PulseModule::unload() {
  if (index_.empty()) return;
  tool({"pactl", "unload-module", index_});
  // Clearing the index makes the destructor's unload a no-op after an explicit unload.
  index_.clear();
}

VirtualSource::VirtualSource(std::string name, const std::string& description)
    : name_(std::move(name)), feed_({"module-null-sink", "sink_name=" + name_ + "-feed"}) {
  // feed_ is declared after name_ and built before this body runs, so the null sink and its
  // monitor ports already exist when the node is linked.
  tool({"pw-cli", "create-node", "adapter",
        "{ factory.name=support.null-audio-sink node.name=" + name_ + " node.description=\"" +
            description +
            "\" media.class=Audio/Source/Virtual object.linger=true audio.position=[FL FR] }"});
  for (const char* channel : {"FL", "FR"}) {
    const std::string from = name_ + "-feed:monitor_" + channel;
    const std::string to = name_ + ":input_" + channel;
    // The new node's ports may not be there yet, so pw-link is retried until it succeeds, for up
    // to ten seconds.
    EXPECT_TRUE(pollUntil([&] {
      return runProcess(resolved({"pw-link", from, to}), {}, 5s).status == 0;
    })) << from
        << " -> " << to;
  }
}

VirtualSource::~VirtualSource() { tool({"pw-cli", "destroy", name_}); }

std::unique_ptr<Subprocess> VirtualSource::play(const std::filesystem::path& file) const {
  return testing::play(file, name_ + "-feed");
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles every pending event without blocking, then sleeps briefly so the loop does not spin.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

double toneAmplitude(std::span<const float> samples, double hz, double rate) {
  if (samples.empty()) return 0;
  // For example, 1000 Hz at 48000 Hz gives 2·cos(0.1309) ≈ 1.983.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double previous = 0, beforePrevious = 0;
  for (const float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious -
                       coefficient * previous * beforePrevious;
  // The clamp keeps rounding from passing a negative value to sqrt; 2·√power/N turns the squared
  // magnitude into an amplitude, so a 0.3 tone spanning whole cycles gives about 0.3.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

std::string graphDump() { return tool({"pw-dump"}); }

}  // namespace pellora::testing
