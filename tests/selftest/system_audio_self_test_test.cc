// The self-test's passes, peak, file handling and failures against a scripted recorder, sound
// and clock; and the selfTest line made from its measurement.
#include "recorder/capture/system_audio_self_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "recorder/capture/testing/fake_stereo_capture.h"
#include "recorder/capture/testing/fake_test_sound.h"
#include "recorder/cli/audio_probes.h"
#include "recorder/cli/testing/simulated_session_clock.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using Kind = SystemAudioSelfTest::Result::Kind;
using Measurement = SystemAudioSelfTest::Measurement;
using Result = SystemAudioSelfTest::Result;

// Id of the scripted default microphone; the request check later expects it back as the
// recording's mic.
constexpr AudioObjectID kMic = 7;

// Fakes that note their end in a shared log, which outlives them.
struct LoggedSound : FakeTestSound {
  explicit LoggedSound(std::vector<std::string>& log) : log(log) {}
  // Logs its own destruction so that tests can check the sound is destroyed after the recorder.
  ~LoggedSound() override { log.push_back("sound gone"); }
  std::vector<std::string>& log;
};

struct LoggedCapture : FakeStereoCapture {
  LoggedCapture(std::vector<std::string>& log, std::string path)
      : log(log), path(std::move(path)) {}
  ~LoggedCapture() override { log.push_back("recorder gone"); }
  // Records whether the recording file still exists at the moment of stop, so tests can prove the
  // file is removed only after the recorder has stopped.
  void stop() override {
    log.push_back(std::filesystem::exists(path) ? "recorder stop with file" : "recorder stop");
    FakeStereoCapture::stop();
  }
  std::vector<std::string>& log;
  std::string path;
};

// One self-test with everything it touches scripted: a default microphone, a recorder that
// writes its file the moment it starts, a sound that notes when it rings, simulated time.
struct SelfTestRig {
  // Without a default input the self-test cannot pick a microphone, so every rig starts with one.
  SelfTestRig() {
    hardware.addDevice({kMic, "mic-uid", "Desk Mic", {1}, {}, 48000});
    hardware.setDefaultInput(kMic);
  }

  // Each hook captures this rig. `test` is declared after every member the hooks touch, so it is
  // destroyed first and never calls into a destroyed rig.
  SystemAudioSelfTest::Environment environment() {
    SystemAudioSelfTest::Environment env;
    env.micStatus = [this] { return micStatus; };
    env.makeSound = [this]() -> std::unique_ptr<TestSound> {
      // A scripted failure wins over `soundAvailable`, so the "no sound" and "refused stream"
      // cases stay separate.
      if (soundFailure) throw *soundFailure;
      if (!soundAvailable) return nullptr;
      auto made = std::make_unique<LoggedSound>(events);
      // Each restart is logged in milliseconds since the simulated clock began, for example 0, 700
      // and 1400 for three rings.
      made->onRestart = [this] {
        ringsAtMs.push_back(std::lround((clock.uptimeSeconds() - clock.uptimeStart) * 1000));
      };
      made->onStop = [this] { events.push_back("sound stop"); };
      return made;
    };
    env.hardware = &hardware;
    // The request is saved before any scripted failure is thrown. A failed start therefore still
    // shows that the recorder was asked to start.
    env.startRecorder = [this](const RecordingRequest& recording, std::function<void()>) {
      request = recording;
      if (startFailure) throw *startFailure;
      // Mimics a recorder that creates its file the moment it starts, so the self-test itself must
      // remove it.
      std::ofstream(recording.path) << "RIFF";
      auto made = std::make_unique<LoggedCapture>(events, recording.path);
      // The capture gets the scripted stop failure, letting a test fail the recorder at stop
      // rather than at start.
      made->stopFailure = stopFailure;
      recorder = made.get();
      return std::unique_ptr<StereoCapture>(std::move(made));
    };
    // Timers come from the simulated clock and are only ever fired by `clock.advance`. The
    // returned handle lets tests count timers that are still pending through `activeTimers`.
    env.sleep = [this](std::chrono::microseconds delay, std::function<void()> wake) {
      return std::shared_ptr<void>(clock.after(delay, std::move(wake)));
    };
    env.temporaryFolder = folder.path();
    // A fixed UUID lets `filePath` name the temporary file before the test runs.
    env.newUUID = [] { return std::string("0A1B2C3D-0000-4000-8000-00000000ABCD"); };
    return env;
  }

  std::filesystem::path filePath() const {
    // Must match the name the self-test builds: the temporary folder, then "pellora-selftest-",
    // the UUID and ".wav".
    return folder.path() / "pellora-selftest-0A1B2C3D-0000-4000-8000-00000000ABCD.wav";
  }

  // `emplace` replaces any earlier self-test, so one rig can run several cases. Counting `answers`
  // catches a second call of the callback.
  void start() {
    test.emplace(environment());
    test->measure([this](Measurement result) {
      ++answers;
      measurement = std::move(result);
    });
  }

  // Runs the passes, putting `rightPeaks[i]` (and a loud microphone) into the meter during
  // pass i.
  void runPasses(const std::vector<float>& rightPeaks) {
    for (const float right : rightPeaks) {
      // The left value stands for a loud microphone and only the right value varies. Advancing by
      // exactly one pass length ends the pass during which this peak was metered.
      recorder->meter().record(0.9f, right, 0);
      clock.advance(SystemAudioSelfTest::passLength);
    }
  }

  ::pellora::testing::TempDir folder{"pellora-selftest-unit"};
  ::pellora::testing::SimulatedSessionClock clock;
  FakeAudioHardware hardware;
  MicAuthorization::Status micStatus = MicAuthorization::Status::granted;
  bool soundAvailable = true;
  std::optional<AudioObject::Failure> soundFailure;
  std::optional<AudioObject::Failure> startFailure;
  std::optional<AudioObject::Failure> stopFailure;

  std::vector<std::string> events;
  LoggedCapture* recorder = nullptr;  // valid while the test runs
  std::optional<RecordingRequest> request;
  std::vector<long> ringsAtMs;
  std::optional<SystemAudioSelfTest> test;
  int answers = 0;
  Measurement measurement;
};

// Lets the single-rig tests use the rig's members directly; the failure table builds fresh rigs
// instead.
class SelfTestFixture : public ::testing::Test, public SelfTestRig {};

// Its own process is not excluded, so its own test sound can reach the recording through system
// audio.
TEST_F(SelfTestFixture, RecordsDefaultMicWithOwnSoundIntoTemporaryFile) {
  start();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->mic, (InputDevice{kMic, "mic-uid", "Desk Mic"}));
  EXPECT_TRUE(request->includesSystemAudio);
  EXPECT_FALSE(request->excludesOwnProcess);
  EXPECT_TRUE(request->excludedPIDs.empty());
  EXPECT_EQ(request->path, filePath().string());
  EXPECT_TRUE(request->newFileOnly);
  EXPECT_TRUE(std::filesystem::exists(filePath()));
}

TEST_F(SelfTestFixture, LeavesAFileItDidNotMakeAtATakenName) {
  // What the recorder answers when O_EXCL finds the name taken.
  std::ofstream(filePath()) << "someone else's";
  startFailure = AudioObject::Failure("create " + filePath().filename().string(), -EEXIST);
  start();
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(measurement.result.kind, Result::Kind::failed);
  // Unchanged contents show the self-test neither removed nor truncated a file it did not create.
  std::ifstream kept(filePath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST_F(SelfTestFixture, RingsThreeTimesThenStopsSoundAndRecorderBeforeRemovingFile) {
  start();
  runPasses(std::vector<float>(SystemAudioSelfTest::passCount - 1, 0.0f));
  EXPECT_EQ(answers, 0) << "answered before the last pass";
  // Nothing is stopped or destroyed before the final pass ends.
  EXPECT_TRUE(events.empty());
  runPasses({0.0f});
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(ringsAtMs, (std::vector<long>{0, 700, 1400}));
  // The sound stops first, the recorder stops while its file still exists, and only after both are
  // destroyed is the file gone.
  EXPECT_EQ(events, (std::vector<std::string>{"sound stop", "recorder stop with file",
                                              "recorder gone", "sound gone"}));
  EXPECT_EQ(clock.activeTimers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(filePath()));
}

TEST_F(SelfTestFixture, ReportsLoudestSystemPeakAgainstThreshold) {
  struct Case {
    const char* name;
    std::vector<float> rightPeaks;  // one per pass, the rest silent
    Kind expected;
    float peak;
  };
  // 0.001 counts as silent and anything above it as heard. The peak is the loudest right value
  // over all passes, reported even above 1.0.
  const Case cases[] = {
      {"nothing at all", {}, Kind::silent, 0.0f},
      {"at the threshold", {0.0005f, 0.001f}, Kind::silent, 0.001f},
      {"just above it", {0.0f, 0.0011f}, Kind::heard, 0.0011f},
      {"loudest of three rings",
       {0.2f, 0.1f, 0, 0, 0, 0, 0, 0.6f, 0.3f, 0, 0, 0, 0, 0, 0.4f},
       Kind::heard,
       0.6f},
      {"louder than full scale", {1.7f}, Kind::heard, 1.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rig is reused across cases, so the count is reset before `start` replaces the self-test.
    answers = 0;
    start();
    std::vector<float> peaks = c.rightPeaks;
    // Pads with silent passes up to `passCount`, so every case runs the full test.
    peaks.resize(SystemAudioSelfTest::passCount, 0.0f);
    runPasses(peaks);
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(measurement.result.kind, c.expected);
    EXPECT_FLOAT_EQ(measurement.peak, c.peak);
    EXPECT_TRUE(measurement.result.reason.empty());
  }
}

// Each case builds a fresh rig so that one case's scripted failure cannot leak into the next.
TEST(SelfTestFailures, AnswerAtOnceWithTheirTextAndLeaveNoFile) {
  // Failure reasons read "<what> failed: <system error text>". These codes yield "No such device"
  // and "Connection refused" in the expected reasons.
  const AudioObject::Failure tapFailure("create system audio tap", -19);
  const AudioObject::Failure soundGone("play test sound", -111);
  struct Case {
    const char* name;
    std::function<void(SelfTestRig&)> arrange;
    std::string reason;
    bool recorderStarted;
  };
  const Case cases[] = {
      {"microphone denied", [](SelfTestRig& f) { f.micStatus = MicAuthorization::Status::denied; },
       SystemAudioSelfTest::notAuthorizedText, false},
      {"microphone undetermined",
       [](SelfTestRig& f) { f.micStatus = MicAuthorization::Status::undetermined; },
       SystemAudioSelfTest::notAuthorizedText, false},
      {"no sound", [](SelfTestRig& f) { f.soundAvailable = false; },
       SystemAudioSelfTest::noSoundText, false},
      {"sound server refuses the stream", [&](SelfTestRig& f) { f.soundFailure = soundGone; },
       "play test sound failed: Connection refused", false},
      {"no default input",
       [](SelfTestRig& f) {
         // Reading the system object's default-input property fails with -2, which reads as "No
         // such file or directory".
         f.hardware.failProperty(audio::kSystemObject, audio::kDefaultInputDevice, -2);
       },
       "read the default input device failed: No such file or directory",
       false},
      {"recorder cannot start", [&](SelfTestRig& f) { f.startFailure = tapFailure; },
       "create system audio tap failed: No such device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfTestRig fixture;
    c.arrange(fixture);
    fixture.start();
    ASSERT_EQ(fixture.answers, 1);
    EXPECT_EQ(fixture.measurement, (Measurement{Result::failed(c.reason), 0.0f}));
    // Only the case that fails inside `startRecorder` reaches it, because every other failure
    // comes before the recorder starts.
    EXPECT_EQ(fixture.request.has_value(), c.recorderStarted);
    EXPECT_EQ(fixture.clock.activeTimers(), 0u);
    EXPECT_TRUE(fixture.ringsAtMs.empty());
    EXPECT_FALSE(std::filesystem::exists(fixture.filePath()));
    // The folder must be empty, not just missing the expected file name.
    EXPECT_TRUE(std::filesystem::is_empty(fixture.folder.path()));
  }
}

TEST_F(SelfTestFixture, RecorderThatCannotFinishItsFileFailsWithPeakZero) {
  stopFailure = AudioObject::Failure("close WAV file", -28);
  start();
  // Loud passes do not help: a failure at stop replaces the measurement, with peak 0.
  runPasses(std::vector<float>(SystemAudioSelfTest::passCount, 0.5f));
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(measurement, (Measurement{Result::failed("close WAV file failed: No space left on device"), 0}));
  EXPECT_FALSE(std::filesystem::exists(filePath()));
}

TEST_F(SelfTestFixture, CancelEndsThePassAtOnceAndSkipsTheRest) {
  start();
  runPasses({0.3f, 0.3f, 0.3f});
  // This peak is metered after the last completed pass and must not count. Cancelling reports peak
  // 0 anyway.
  recorder->meter().record(0, 0.8f, 0);
  test->cancel();
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(measurement, (Measurement{Result::failed(SystemAudioSelfTest::interruptedText), 0}));
  // Three passes stayed within the first ring, so only one ring happened.
  EXPECT_EQ(ringsAtMs, std::vector<long>{0});
  EXPECT_EQ(clock.activeTimers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(filePath()));
  // A second cancel after the answer must not answer again.
  test->cancel();
  EXPECT_EQ(answers, 1);
}

TEST_F(SelfTestFixture, DestroyedWhileListeningStopsEverythingAndRemovesFile) {
  start();
  runPasses({0.3f, 0.3f});
  // Destruction tears everything down in the same order as a normal finish, but never calls back.
  test.reset();
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"sound stop", "recorder stop with file",
                                              "recorder gone", "sound gone"}));
  EXPECT_EQ(clock.activeTimers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(filePath()));
}

TEST(SelfTestMessage, MapsMeasurementToLine) {
  struct Case {
    const char* name;
    Measurement measurement;
    SelfTestMessage expected;
  };
  // Kinds become their lowercase names and peaks above full scale are clamped to 1.0. Only a
  // failure carries a reason, and its peak is 0.
  const Case cases[] = {
      {"heard", {Result::heard(), 0.42f}, {"heard", 0.42f, std::nullopt}},
      {"silent", {Result::silent(), 0.0005f}, {"silent", 0.0005f, std::nullopt}},
      {"peak above full scale", {Result::heard(), 1.7f}, {"heard", 1.0f, std::nullopt}},
      {"failed",
       {Result::failed("create system audio tap failed: No such device"), 0},
       {"failed", 0, "create system audio tap failed: No such device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioProbes::selfTestMessage(c.measurement), c.expected);
  }
}

}  // namespace
}  // namespace pellora
