// The audio server of scripts/test-env killed and started again under a running recording, a
// running microphone watch and the hardware layer itself: what a user's
// `systemctl --user restart pipewire`, or a crash of the server, does to them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/pipewire/pipewire_audio_hardware.h"
#include "tests/cli/recorder_run.h"
#include "tests/support/audio_test_env.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The test session's control of its audio server: kill, start, restart, restart-wireplumber.
void audioControl(const std::string& action) {
  const char* control = std::getenv("PELLORA_TEST_AUDIO_CTL");
  ASSERT_NE(control, nullptr) << "scripts/test-env exports no PELLORA_TEST_AUDIO_CTL";
  const ProcessResult result = runProcess({control, action}, {}, 60s);
  ASSERT_EQ(result.status, 0) << action << ": " << result.err;
}

// argv with its program looked up on PATH (the spawner takes paths only).
std::vector<std::string> resolvedCommand(std::vector<std::string> argv) {
  argv.front() = tool({"sh", "-c", "command -v " + argv.front()});
  return argv;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest run of exact zeros in both channels from `from` to `to` seconds, in seconds.
double longestSilence(const WavContents& file, double from, double to) {
  std::size_t best = 0, run = 0;
  const auto end = std::min<std::size_t>(std::size_t(to * 48000), file.left.size());
  for (std::size_t i = std::size_t(from * 48000); i < end; ++i) {
    run = file.left[i] == 0.0f && file.right[i] == 0.0f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return double(best) / 48000;
}

class AudioRestartE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { PELLORA_REQUIRE_AUDIO_SESSION(); }
  // Whatever a test left, the next one finds the server running with its devices.
  void TearDown() override {
    stopTones();
    if (std::getenv("PELLORA_TEST_AUDIO") != nullptr) audioControl("start");
  }

  std::filesystem::path out() const { return scratch.path() / "meeting.wav"; }

  // Both tones are heard again: the latest levels line has the microphone's and the other
  // program's (each played at 0.3).
  static bool bothTonesHeard(Recorder& recorder) {
    const auto levels = recorder.linesOf("levels");
    return !levels.empty() && levels.back()["you"].get<double>() > 0.1 &&
           levels.back()["others"].get<double>() > 0.1;
  }

  // A tone on the microphone (left) and another from a program on the speakers (right). The
  // players are clients of the server and end with it; each is started again by a loop, as a
  // program would open its stream again. The microphone's feed is no other program's sound:
  // its loop is left out of system audio (--exclude-pid covers child processes).
  void playTones() {
    const auto loop = [&](double hz, const char* target) {
      const std::string tone = toneFile(scratch.path(), hz).string();
      // Played once its target is back: before, the session manager would send it to the
      // default output.
      const std::string script = "while :; do until pw-cli ls Node 2>/dev/null | grep -q '\"" +
                                 std::string(target) +
                                 "\"'; do sleep 0.05; done; pw-play --target " + target + " " +
                                 tone + " 2>/dev/null; sleep 0.1; done";
      return std::make_unique<Subprocess>(
          std::vector<std::string>{tool({"sh", "-c", "command -v sh"}), "-c", script});
    };
    micTone = loop(440, kMicFeed);
    speakerTone = loop(1000, kSpeakers);
  }
  std::vector<std::string> recordArguments() {
    return {"record", "--out", out().string(), "--exclude-pid", std::to_string(micTone->pid())};
  }
  // The loops first (they would start another player), then their players, which hold the
  // loops' output open.
  void stopTones() {
    for (auto* tone : {micTone.get(), speakerTone.get()}) {
      if (tone != nullptr) tone->signal(SIGKILL);
    }
    runProcess({tool({"sh", "-c", "command -v pkill"}), "-x", "pw-play"});
    for (auto* tone : {micTone.get(), speakerTone.get()}) {
      if (tone != nullptr) tone->wait(5s);
    }
  }

  TempDir scratch;
  std::unique_ptr<Subprocess> micTone;
  std::unique_ptr<Subprocess> speakerTone;
};

TEST_F(AudioRestartE2ETest, ARecordingGoesOnIntoTheSameFileAcrossAServerRestart) {
  playTones();
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("started"));
  const auto startedAt = Clock::now();
  ASSERT_TRUE(recorder.waitFor("audioFlow", 10s, [](const Json& l) { return l["flowing"]; }));
  std::this_thread::sleep_until(startedAt + 3s);

  audioControl("kill");
  std::this_thread::sleep_for(1s);
  audioControl("start");
  ASSERT_TRUE(recorder.waitFor("warning", 15s, [](const Json& l) {
    return l["code"] == "device_changed" &&
           l["message"] == "The audio service restarted; the recording goes on.";
  })) << recorder.process().stderrText();
  // The audio is back: flowing again after the stall said at the loss.
  const auto flows = [&] { return recorder.linesOf("audioFlow"); };
  ASSERT_TRUE(pollUntil([&] { return flows().size() >= 3 && flows().back()["flowing"]; }, 10s));
  ASSERT_TRUE(pollUntil([&] { return bothTonesHeard(recorder); }, 10s));
  EXPECT_EQ(flows()[1]["flowing"], false);
  std::this_thread::sleep_for(3s);

  recorder.process().write("{\"cmd\":\"stop\"}\n");
  const auto stoppedAt = Clock::now();
  EXPECT_EQ(recorder.wait(), 0);
  const auto stopped = recorder.linesOf("stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "requested");
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_EQ(stopped[0]["frames"].get<std::int64_t>(), file->frames);
  // The file is as long as the meeting: the outage is in it, as silence on both channels about
  // where the server was away (a second at least).
  EXPECT_NEAR(double(file->frames) / 48000, seconds(stoppedAt - startedAt), 0.5)
      << "silence " << longestSilence(*file, 2.5, 7) << " s; " << recorder.process().stderrText();
  EXPECT_GT(longestSilence(*file, 2.5, 7), 0.9);
  // Both tones after the restart, each in its own channel.
  const auto left = WavContents::tail(file->left, 2);
  const auto right = WavContents::tail(file->right, 2);
  EXPECT_GT(toneAmplitude(left, 440), 0.15);
  EXPECT_LT(toneAmplitude(left, 1000), 0.01);
  EXPECT_GT(toneAmplitude(right, 1000), 0.15);
  EXPECT_LT(toneAmplitude(right, 440), 0.01);
  EXPECT_TRUE(recorder.linesOf("error").empty());
}

TEST_F(AudioRestartE2ETest, RestartsTwiceInARowAndInTheFirstSecondAreWaitedOut) {
  playTones();
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("started"));
  const auto startedAt = Clock::now();
  // Within the recording's first second, then again as soon as it is back.
  audioControl("restart");
  audioControl("restart");
  const auto resumed = [&] {
    int count = 0;
    for (const Json& line : recorder.linesOf("warning")) count += line["code"] == "device_changed";
    return count;
  };
  // The last of the restarts is over once both tones are heard after a resume.
  ASSERT_TRUE(pollUntil([&] { return resumed() >= 1 && bothTonesHeard(recorder); }, 20s))
      << recorder.process().stderrText();
  std::this_thread::sleep_for(2s);
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  const auto stoppedAt = Clock::now();
  EXPECT_EQ(recorder.wait(), 0);
  ASSERT_EQ(recorder.linesOf("stopped").size(), 1u);
  EXPECT_EQ(recorder.linesOf("stopped")[0]["reason"], "requested");
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_NEAR(double(file->frames) / 48000, seconds(stoppedAt - startedAt), 0.5);
  EXPECT_GT(toneAmplitude(WavContents::tail(file->left, 1), 440), 0.15);
  EXPECT_GT(toneAmplitude(WavContents::tail(file->right, 1), 1000), 0.15);
}

TEST_F(AudioRestartE2ETest, AServerThatNeverReturnsEndsTheRecordingAsMicLost) {
  playTones();
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("audioFlow", 10s, [](const Json& l) { return l["flowing"]; }));
  std::this_thread::sleep_for(2s);
  audioControl("kill");
  const auto killedAt = Clock::now();
  ASSERT_TRUE(recorder.waitFor("stopped", 35s)) << recorder.process().stderrText();
  EXPECT_LT(seconds(Clock::now() - killedAt), 31);
  EXPECT_EQ(recorder.wait(), 0);
  EXPECT_EQ(recorder.linesOf("stopped")[0]["reason"], "mic_lost");
  // A valid file of the audio before the loss; the wait is not in it.
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_EQ(recorder.linesOf("stopped")[0]["frames"].get<std::int64_t>(), file->frames);
  EXPECT_GT(file->frames, 2 * 48000);
  EXPECT_LT(file->frames, 8 * 48000);
  EXPECT_GT(toneAmplitude(WavContents::tail(file->left, 1), 440), 0.15);
}

TEST_F(AudioRestartE2ETest, ASessionManagerRestartChangesNothing) {
  playTones();
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("audioFlow", 10s, [](const Json& l) { return l["flowing"]; }));
  audioControl("restart-wireplumber");
  std::this_thread::sleep_for(2s);
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(recorder.wait(), 0);
  EXPECT_TRUE(recorder.linesOf("warning").empty()) << recorder.linesOf("warning")[0].dump();
  EXPECT_EQ(recorder.linesOf("stopped")[0]["reason"], "requested");
}

TEST_F(AudioRestartE2ETest, TheHardwareLayerConnectsAgainAndSaysSo) {
  auto hardware = makePipeWireAudioHardware();
  const AudioObject reader(*hardware);
  const auto running = [&] {
    return reader.read(audio::kSystemObject, audio::kServiceIsRunning, audio::kScopeGlobal,
                       std::uint32_t{0});
  };
  const auto mic = [&]() -> AudioObjectID {
    try {
      return reader.read(audio::kSystemObject, audio::kDefaultInputDevice, audio::kScopeGlobal,
                         std::uint32_t{0});
    } catch (const AudioObject::Failure&) {
      return 0;
    }
  };
  ASSERT_EQ(running(), 1u);
  const AudioObjectID before = mic();
  ASSERT_NE(before, 0u);
  std::vector<std::uint32_t> heard;
  ListenerID listener = 0;
  ASSERT_EQ(hardware->addPropertyListener(
                audio::kSystemObject, {audio::kServiceIsRunning, audio::kScopeGlobal, 0},
                [&] { heard.push_back(running()); }, listener),
            audio::kNoError);

  audioControl("kill");
  ASSERT_TRUE(pumpUntil([&] { return !heard.empty(); }, 5s));
  EXPECT_EQ(heard, std::vector<std::uint32_t>{0});
  // Out of reach: reads say why in words, and the old microphone reads as gone.
  try {
    reader.readObjects(audio::kSystemObject, audio::kDevices);
    ADD_FAILURE() << "read the devices of a dead server";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.message(),
              "size of the device list failed: PipeWire closed the connection (Broken pipe)");
  }
  try {
    reader.read(before, audio::kDeviceIsAlive, audio::kScopeGlobal, std::uint32_t{1});
    ADD_FAILURE() << "the old server's microphone still reads";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.status(), audio::kBadObject);
  }

  audioControl("start");
  ASSERT_TRUE(pumpUntil([&] { return heard.size() == 2 && mic() != 0; }, 10s));
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{0, 1}));
  // The microphone is back as a new object with the same uid.
  EXPECT_NE(mic(), before);
  EXPECT_EQ(reader.readString(mic(), audio::kDeviceUID), kTestMic);
  hardware->removePropertyListener(audio::kSystemObject,
                                   {audio::kServiceIsRunning, audio::kScopeGlobal, 0}, listener);
}

TEST_F(AudioRestartE2ETest, AMicrophoneWatchOutlivesARestartAndSaysOnlyRealChanges) {
  // One program that opens its stream again after the restart (as call clients do), one
  // that ends with the server (pw-record), and one that starts after it.
  Subprocess staying({RECONNECTING_RECORDER_PATH, kTestMic});
  Subprocess ending(resolvedCommand(
      {"pw-record", "--target", kTestMic, (scratch.path() / "ending.wav").string()}));
  Subprocess watcher({PELLORA_RECORDER_PATH, "watch-mic", "--interval-ms", "250"});
  const auto lines = [&] {
    std::vector<Json> parsed;
    for (const std::string& line : watcher.stdoutLines()) parsed.push_back(Json::parse(line));
    return parsed;
  };
  ASSERT_TRUE(pollUntil([&] { return lines().size() >= 2; }, 15s)) << watcher.stderrText();

  audioControl("kill");
  std::this_thread::sleep_for(1s);
  audioControl("start");
  Subprocess starting(resolvedCommand(
      {"pw-record", "--target", kTestMic, (scratch.path() / "starting.wav").string()}));
  // pw-record's end is said once the 5 s in which programs re-open their streams are over.
  ASSERT_TRUE(pollUntil([&] { return lines().size() >= 4; }, 20s)) << watcher.stderrText();
  std::this_thread::sleep_for(2s);
  const auto said = [](pid_t pid, bool active) { return std::make_pair(int(pid), active); };
  std::vector<std::pair<int, bool>> changes;
  for (const Json& line : lines()) {
    EXPECT_EQ(line["type"], "micInUse") << line.dump();
    changes.emplace_back(line["pid"].get<int>(), line["active"].get<bool>());
  }
  std::sort(changes.begin(), changes.begin() + std::min<std::size_t>(2, changes.size()));
  std::vector<std::pair<int, bool>> expected = {said(staying.pid(), true), said(ending.pid(), true),
                                                said(starting.pid(), true),
                                                said(ending.pid(), false)};
  std::sort(expected.begin(), expected.begin() + 2);
  EXPECT_EQ(changes, expected) << watcher.stderrText();
  EXPECT_NE(watcher.stderrText().find("watch-mic: lost the audio service ("), std::string::npos)
      << watcher.stderrText();
  watcher.closeStdin();
  EXPECT_EQ(watcher.wait(10s), 0);
  staying.signal(SIGTERM);
  starting.signal(SIGTERM);
}

}  // namespace
}  // namespace pellora
