// The built pellora-recorder running its system-audio self-test against real PipeWire: the
// shared session of scripts/test-env, and private sessions without a sink or a microphone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/support/audio_test_env.h"
#include "tests/support/file_modes.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The self-test's temporary files in `folder`.
std::vector<fs::path> leftovers(const fs::path& folder) {
  // The prefix and suffix limit the count to the self-test's own files, so anything else in the
  // folder is ignored.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pellora-selftest-") && name.ends_with(".wav")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// `self-test system-audio` with `tmp` as the temporary folder, under `env` settings.
std::vector<std::string> selfTestCommand(const fs::path& tmp, std::vector<std::string> env = {}) {
  // Removing PIPEWIRE_REMOTE leaves the session to be chosen by the environment, including the
  // XDG_RUNTIME_DIR that a private session passes in env. TMPDIR sends the self-test's temporary
  // file into the watched folder.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "PIPEWIRE_REMOTE",
                                   "TMPDIR=" + tmp.string()};
  // The extra settings go between env's options and the recorder, so they apply only to the
  // recorder.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {PELLORA_RECORDER_PATH, "self-test", "system-audio"});
  return argv;
}

// status stays -1 unless the wait sets it. Only the first stdout line is parsed, and lineCount
// lets a test require exactly one.
struct Answer {
  int status = -1;
  Json line;
  std::string err;
  std::size_t lineCount = 0;
};

Answer finish(Subprocess& run) {
  Answer answer;
  answer.status = run.wait(30s);
  const auto lines = run.stdoutLines();
  answer.lineCount = lines.size();
  // Json::parse throws if the first line is not JSON, which fails the test that called it.
  if (!lines.empty()) answer.line = Json::parse(lines.front());
  answer.err = run.stderrText();
  return answer;
}

Answer selfTest(const fs::path& tmp, std::vector<std::string> env = {}) {
  Subprocess run(selfTestCommand(tmp, std::move(env)));
  return finish(run);
}

// A heard result needs a peak in (0.001, 1.0] and no reason field. The ASSERT returns only from
// this helper, not from the calling test.
void expectHeard(const Answer& answer) {
  EXPECT_EQ(answer.status, 0) << answer.err;
  ASSERT_EQ(answer.lineCount, 1u) << answer.err;
  EXPECT_EQ(answer.line["type"], "selfTest");
  EXPECT_EQ(answer.line["result"], "heard") << answer.line.dump() << answer.err;
  const double peak = answer.line.value("peak", -1.0);
  EXPECT_GT(peak, 0.001);
  EXPECT_LE(peak, 1.0);
  EXPECT_FALSE(answer.line.contains("reason"));
}

// A PipeWire and WirePlumber of their own, with a microphone (a test-tone source), a sink, or
// both. Changing nothing in the shared session, it can lack a device the shared one must keep.
class PrivateAudioSession {
 public:
  // The XDG folders under the temporary directory keep this session's config and state away from
  // the user's. Disabling the ALSA, V4L2, libcamera and bluez monitors leaves only the nodes
  // written below.
  PrivateAudioSession(bool withMic, bool withSink) {
    fs::create_directories(dir_.path() / "config/pipewire/pipewire.conf.d");
    fs::create_directories(dir_.path() / "config/wireplumber/main.lua.d");
    fs::create_directories(dir_.path() / "config/wireplumber/bluetooth.lua.d");
    fs::create_directories(dir_.path() / "state");
    std::ofstream(dir_.path() / "config/wireplumber/main.lua.d/51-private.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n";
    std::ofstream(dir_.path() / "config/wireplumber/bluetooth.lua.d/51-private.lua")
        << "bluez_monitor.enabled = false\n";
    std::ofstream conf(dir_.path() / "config/pipewire/pipewire.conf.d/50-private.conf");
    conf << "context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }\n"
            "context.objects = [\n";
    if (withMic) {
      conf << "  { factory = adapter args = { factory.name = audiotestsrc\n"
              "    node.name = \"private-mic\" media.class = \"Audio/Source\" } }\n";
    }
    if (withSink) {
      conf << "  { factory = adapter args = { factory.name = support.null-audio-sink\n"
              "    node.name = \"private-sink\" media.class = \"Audio/Sink\"\n"
              "    audio.position = [ FL FR ] } }\n";
    }
    conf << "]\n";
    conf.close();

    // WirePlumber connects to this PipeWire, so it starts only once the pipewire-0 socket exists.
    pipewire_ = std::make_unique<Subprocess>(command({"pipewire"}));
    EXPECT_TRUE(pollUntil([&] { return fs::exists(dir_.path() / "pipewire-0"); }, 10s));
    wireplumber_ = std::make_unique<Subprocess>(command({"wireplumber"}));
    // Ready once the session manager has chosen the defaults.
    ready_ = pollUntil(
        [&] {
          // pw-metadata 0 lists the defaults the session manager chose. Each requested node must
          // appear there before the session counts as ready.
          const std::string answer = runProcess(command({"pw-metadata", "0"}), {}, 5s).out;
          return (!withMic || answer.find("\"private-mic\"") != std::string::npos) &&
                 (!withSink || answer.find("\"private-sink\"") != std::string::npos);
        },
        15s);
  }

  ~PrivateAudioSession() {
    // The session manager stops before the server it is connected to. Null entries are skipped.
    for (auto* process : {wireplumber_.get(), pipewire_.get()}) {
      if (process == nullptr) continue;
      process->signal(SIGTERM);
      process->wait(5s);
    }
  }

  bool ready() const { return ready_; }

  // What points a client at this session.
  std::vector<std::string> env() const { return {"XDG_RUNTIME_DIR=" + dir_.path().string()}; }

 private:
  // Each run sees the same runtime, config and state folders. The program's first word is replaced
  // with the path that `command -v` reports for it.
  std::vector<std::string> command(std::vector<std::string> program) const {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "PIPEWIRE_REMOTE",
                                     "XDG_RUNTIME_DIR=" + dir_.path().string(),
                                     "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                     "XDG_STATE_HOME=" + (dir_.path() / "state").string()};
    const std::string path = tool({"sh", "-c", "command -v " + program.front()});
    program.front() = path;
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }

  // Declared first, the folder is destroyed after both process members.
  TempDir dir_{"pellora-private-audio"};
  std::unique_ptr<Subprocess> pipewire_;
  std::unique_ptr<Subprocess> wireplumber_;
  bool ready_ = false;
};

TEST(SelfTestE2E, HearsItsOwnSoundAndRemovesItsFile) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  TempDir tmp("pellora-selftest-tmp");
  ASSERT_TRUE(fs::is_empty(tmp.path()));
  // A umask of 022 would normally give 0644, so finding 0600 shows that the recorder sets the
  // file's mode itself.
  const ScopedUmask umask(022);
  const auto started = std::chrono::steady_clock::now();
  Subprocess run(selfTestCommand(tmp.path()));
  // The file exists while it listens: the folder watched here is the one it uses. It holds
  // what the microphone hears, so only its owner may read it.
  EXPECT_TRUE(pollUntil([&] { return leftovers(tmp.path()).size() == 1; }, 5s));
  // The mode is checked only when the poll found exactly one file, so files[0] always exists.
  if (const auto files = leftovers(tmp.path()); files.size() == 1) {
    EXPECT_EQ(modeOf(files[0]), 0600);
  }
  const Answer answer = finish(run);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("wall_seconds", std::to_string(seconds));
  std::cout << "self-test took " << seconds << " s of wall time\n";
  expectHeard(answer);
  EXPECT_EQ(answer.err, "");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SelfTestE2E, RunAfterAKilledRunIsNotTrippedByItsFile) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  TempDir tmp("pellora-selftest-tmp");
  // A random kill delay of 0 to 2000 ms covers different points in the run. The trace records the
  // chosen delay so a failure can be repeated.
  std::mt19937 random(std::random_device{}());
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(random));
  SCOPED_TRACE("killed " + std::to_string(delay.count()) + " ms into listening");
  {
    Subprocess killed(selfTestCommand(tmp.path()));
    ASSERT_TRUE(pollUntil([&] { return !leftovers(tmp.path()).empty(); }, 5s));
    std::this_thread::sleep_for(delay);
    killed.signal(SIGKILL);
    const int status = killed.wait(10s);
    // Exit status 0 is accepted too, since the run can finish before the kill arrives.
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
  }
  const std::vector<fs::path> left = leftovers(tmp.path());
  EXPECT_LE(left.size(), 1u);

  // The next run must still hear its sound without removing the old file or leaving a new one.
  expectHeard(selfTest(tmp.path()));
  // Only what the killed run left behind.
  EXPECT_EQ(leftovers(tmp.path()), left);
}

TEST(SelfTestE2E, SilentWhenNoOutputExists) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  struct Case {
    const char* name;
    bool withSink;
    const char* result;
  };
  // The session with a sink shows that only the missing output makes it silent.
  const Case cases[] = {{"with a sink", true, "heard"}, {"without any sink", false, "silent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateAudioSession session(true, c.withSink);
    ASSERT_TRUE(session.ready());
    TempDir tmp("pellora-selftest-tmp");
    const Answer answer = selfTest(tmp.path(), session.env());
    EXPECT_EQ(answer.status, 0) << answer.err;
    ASSERT_EQ(answer.lineCount, 1u) << answer.err;
    EXPECT_EQ(answer.line["result"], c.result) << answer.line.dump() << answer.err;
    if (!c.withSink) {
      // A missing peak defaults to 1.0, so this check fails unless the answer reports a peak of at
      // most 0.001.
      EXPECT_LE(answer.line.value("peak", 1.0), 0.001);
    }
    EXPECT_FALSE(answer.line.contains("reason"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// Without a microphone the result is "failed" with peak 0, and its reason text appears on stderr
// after "self-test: ".
TEST(SelfTestE2E, FailsWithTheRecordersTextWhenNoMicrophoneExists) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  PrivateAudioSession session(false, true);
  ASSERT_TRUE(session.ready());
  TempDir tmp("pellora-selftest-tmp");
  const Answer answer = selfTest(tmp.path(), session.env());
  EXPECT_EQ(answer.status, 0) << answer.err;
  ASSERT_EQ(answer.lineCount, 1u) << answer.err;
  EXPECT_EQ(answer.line["result"], "failed");
  EXPECT_EQ(answer.line["peak"], 0);
  const std::string reason = answer.line.value("reason", "");
  EXPECT_TRUE(reason.find(" failed: ") != std::string::npos) << reason;
  EXPECT_EQ(answer.err, "self-test: " + reason + "\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace pellora
