// What a recording survives, against the real PipeWire session of scripts/test-env: a kill
// at any moment, a graph at another rate, our node destroyed by another client, a machine
// under full load. Tests here that change the shared graph run alone.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cli/recorder_run.h"
#include "tests/support/audio_test_env.h"
#include "tests/support/wav_header.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The graph's forced rate for as long as it lives; 0 lifts it.
class ForcedRate {
 public:
  explicit ForcedRate(int rate) { force(rate); }
  ~ForcedRate() { force(0); }
  static void force(int rate) {
    tool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)});
  }
};

class DurabilityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { PELLORA_REQUIRE_AUDIO_SESSION(); }

  std::filesystem::path out() const { return scratch.path() / "meeting.wav"; }

  // A two-voice recording: 440 Hz into the microphone, 1000 Hz from another program.
  void startVoices(double seconds = 60) {
    micFeeder = play(toneFile(scratch.path(), 440, seconds), kMicFeed);
    other = play(toneFile(scratch.path(), 1000, seconds), kSpeakers);
  }
  std::vector<std::string> recordArguments() const {
    return {"record", "--out", out().string(), "--exclude-pid", std::to_string(micFeeder->pid())};
  }
  // Both voices, each on its side, in the last `seconds` before the file's end.
  void expectBothVoicesAtTheEnd(const WavContents& file, double seconds = 1) {
    const auto left = WavContents::tail(file.left, seconds);
    const auto right = WavContents::tail(file.right, seconds);
    EXPECT_GT(toneAmplitude(left, 440), 0.15);
    EXPECT_LT(toneAmplitude(left, 1000), 0.01);
    EXPECT_GT(toneAmplitude(right, 1000), 0.15);
    EXPECT_LT(toneAmplitude(right, 440), 0.01);
  }
  // Our filter node's id in the graph, or -1.
  static int ourNode() {
    for (const auto& object : Json::parse(graphDump())) {
      if (object["type"] != "PipeWire:Interface:Node") continue;
      const auto name = object["info"]["props"].value("node.name", std::string());
      if (name.starts_with("id.brantel.pellora.recorder.")) return object["id"].get<int>();
    }
    return -1;
  }

  TempDir scratch;
  std::unique_ptr<Subprocess> micFeeder;
  std::unique_ptr<Subprocess> other;
};

TEST_F(DurabilityE2ETest, AKilledRecordingLeavesAValidFileUpToTheCut) {
  startVoices();
  const double moments[] = {5.3, 6.8};  // seconds after "started"
  for (const double moment : moments) {
    SCOPED_TRACE(moment);
    std::filesystem::remove(out());
    Recorder recorder(recordArguments());
    ASSERT_TRUE(recorder.waitFor("started"));
    const auto started = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::duration<double>(moment));
    recorder.process().signal(SIGKILL);
    const double recorded = secondsBetween(started, Clock::now());
    EXPECT_EQ(recorder.wait(), 128 + SIGKILL);

    const auto file = WavContents::read(out());
    ASSERT_TRUE(file) << "libsndfile can't open the file";
    EXPECT_EQ(file->rate, 48000);
    EXPECT_EQ(file->channels, 2);
    const auto header = readWavHeaderSizes(out().string());
    EXPECT_EQ(header.data, std::uint64_t(file->frames) * 4);
    EXPECT_NEAR(double(file->frames) / 48000, recorded, 1.5);
    const std::string soxiSeconds = tool({"soxi", "-D", out().string()});
    EXPECT_NEAR(std::stod(soxiSeconds), double(file->frames) / 48000, 0.01);
    expectBothVoicesAtTheEnd(*file);
  }
}

TEST_F(DurabilityE2ETest, AGraphForcedTo44100IsRecordedAtTheRightPitchAndLength) {
  startVoices();
  ForcedRate forced(44100);
  std::this_thread::sleep_for(300ms);
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("started"));
  const auto started = Clock::now();
  std::this_thread::sleep_for(3s);
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  ASSERT_TRUE(recorder.waitFor("stopped"));
  const double wall = secondsBetween(started, Clock::now());
  EXPECT_EQ(recorder.wait(), 0) << recorder.process().stderrText();
  EXPECT_NE(recorder.process().stderrText().find("capture device at 44100 Hz"), std::string::npos)
      << recorder.process().stderrText();
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rate, 48000);
  EXPECT_NEAR(double(file->frames) / 48000, wall, 0.25);
  expectBothVoicesAtTheEnd(*file);
}

TEST_F(DurabilityE2ETest, ARateForcedMidRecordingEndsItCleanlyOrKeepsItRight) {
  startVoices();
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("audioFlow"));
  const auto started = Clock::now();
  std::this_thread::sleep_for(1s);
  {
    ForcedRate forced(44100);
    // Either the recording ends at the change, or it goes on at the right rate.
    static_cast<void>(recorder.waitFor("stopped", 2s));
  }
  if (recorder.linesOf("stopped").empty()) recorder.process().write("{\"cmd\":\"stop\"}\n");
  ASSERT_TRUE(recorder.waitFor("stopped"));
  const double wall = secondsBetween(started, Clock::now());
  EXPECT_EQ(recorder.wait(), 0) << recorder.process().stderrText();
  const auto stopped = recorder.linesOf("stopped").at(0);
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_EQ(stopped["frames"].get<std::int64_t>(), file->frames);
  std::printf("a rate forced mid-recording: stopped with %s\n", stopped["reason"].dump().c_str());
  if (stopped["reason"] == "mic_lost") {
    // Ended at the change: the file holds what came at the reported rate.
    EXPECT_GT(file->frames, 48000 / 2);
  } else {
    EXPECT_EQ(stopped["reason"], "requested");
    EXPECT_NEAR(double(file->frames) / 48000, wall, 0.5);
  }
  expectBothVoicesAtTheEnd(*file, 0.5);
}

TEST_F(DurabilityE2ETest, OurNodeDestroyedByAnotherClientEndsTheRecording) {
  Recorder recorder({"record", "--out", out().string()});
  ASSERT_TRUE(recorder.waitFor("audioFlow"));
  const int node = ourNode();
  ASSERT_GE(node, 0);
  tool({"pw-cli", "destroy", std::to_string(node)});
  ASSERT_TRUE(recorder.waitFor("stopped", 5s)) << recorder.process().stdoutText();
  EXPECT_EQ(recorder.wait(), 0);
  const auto stopped = recorder.linesOf("stopped").at(0);
  EXPECT_EQ(stopped["reason"], "mic_lost");
  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  EXPECT_EQ(stopped["frames"].get<std::int64_t>(), file->frames);
  EXPECT_GT(file->frames, 0);
}

// Long: a minute of recording with every CPU busy. Labelled "stress".
TEST_F(DurabilityE2ETest, UnderFullCpuLoadEveryFrameIsInTheFileOrReported) {
  startVoices(90);  // outlasting the minute recorded
  auto load = spawn({"stress-ng", "--cpu", "0", "--timeout", "70s", "--quiet"});
  std::this_thread::sleep_for(1s);
  Recorder recorder(recordArguments());
  ASSERT_TRUE(recorder.waitFor("started"));
  const auto started = Clock::now();
  std::this_thread::sleep_for(60s);
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  ASSERT_TRUE(recorder.waitFor("stopped", 20s));
  const double wall = secondsBetween(started, Clock::now());
  EXPECT_EQ(recorder.wait(), 0);
  load->signal(SIGTERM);
  load->wait();

  const auto file = WavContents::read(out());
  ASSERT_TRUE(file);
  const double seconds = double(file->frames) / 48000;
  const double shortfall = (wall - seconds) / wall;
  std::printf("under load: %.3f s in the file over %.3f s of wall clock (%.2f %% short)\n", seconds,
              wall, shortfall * 100);
  RecordProperty("file_seconds", std::to_string(seconds));
  RecordProperty("wall_seconds", std::to_string(wall));
  // Frames dropped on our side are written as silence, so the file keeps step with the
  // wall clock; what is left is cycles the sound server itself skipped.
  EXPECT_LT(std::abs(shortfall), 0.02);
  for (const Json& warning : recorder.linesOf("warning")) {
    EXPECT_EQ(warning["code"], "write_gaps") << warning.dump();
  }
  expectBothVoicesAtTheEnd(*file);
}

}  // namespace
}  // namespace pellora
