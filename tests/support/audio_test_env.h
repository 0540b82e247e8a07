#pragma once

// Helpers for tests that run against the PipeWire session of scripts/test-env: its devices,
// tone players, pactl, and tone detection.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora::testing {

// The devices scripts/test-env creates.
inline constexpr const char* kSpeakers = "speakers";      // default output, a null sink
inline constexpr const char* kMicFeed = "test-mic-feed";  // what plays here, "Test Mic" hears
inline constexpr const char* kTestMic = "test-mic";       // default input, "Test Mic"

// Skips the calling test when it runs outside scripts/test-env; fails it when the environment
// could not set up its audio session.
#define PELLORA_REQUIRE_AUDIO_SESSION()                                                  \
  do {                                                                                   \
    const char* pelloraAudioState = std::getenv("PELLORA_TEST_AUDIO");                   \
    if (pelloraAudioState == nullptr) GTEST_SKIP() << "needs scripts/test-env";          \
    ASSERT_STREQ(pelloraAudioState, "ready") << "scripts/test-env has no audio session"; \
  } while (0)

// A mono 48 kHz 16-bit WAV of a sine tone (amplitude 0.3), made with sox.
std::filesystem::path toneFile(const std::filesystem::path& dir, double hz, double seconds = 60);

// pw-play of `file` into the node named `target`, until destroyed.
std::unique_ptr<Subprocess> play(const std::filesystem::path& file, const std::string& target);

// Starts a program found on PATH.
std::unique_ptr<Subprocess> spawn(std::vector<std::string> argv);

// Runs pactl (or any tool) and returns its trimmed stdout; fails the test on a non-zero exit.
std::string tool(std::vector<std::string> argv);

// A pactl module, unloaded at destruction unless already unloaded.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> arguments);
  ~PulseModule();
  void unload();

 private:
  std::string index_;
};

// A virtual microphone as noise-suppression and echo-cancelling tools make one: a
// support.null-audio-sink node of media class Audio/Source/Virtual, whose input ports
// programs feed and whose only outputs are the monitors of those inputs. Made with pw-cli
// (lingering, owned by the server) and destroyed at destruction. Its inputs hear the
// monitor of a null sink "<name>-feed", so that tones reach it through the session manager's
// own linking: a playback stream linked by hand is remembered by WirePlumber, which then
// crashes on a later stream of the same program.
class VirtualSource {
 public:
  VirtualSource(std::string name, const std::string& description);
  ~VirtualSource();
  VirtualSource(const VirtualSource&) = delete;
  VirtualSource& operator=(const VirtualSource&) = delete;

  // pw-play of `file` into the feed, until destroyed.
  std::unique_ptr<Subprocess> play(const std::filesystem::path& file) const;

 private:
  std::string name_;
  PulseModule feed_;
};

// Runs GLib's default main context until `done` or `timeout`; true when done.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits (polling) until `done` or `timeout`, without touching the main context.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Amplitude of the `hz` component of `samples` (Goertzel), as a fraction of full scale.
double toneAmplitude(std::span<const float> samples, double hz, double rate = 48000);

// PipeWire's graph as JSON text (pw-dump).
std::string graphDump();

}  // namespace pellora::testing
