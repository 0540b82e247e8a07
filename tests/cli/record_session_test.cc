// RecordSession against a scripted capture, fake devices and a simulated clock.
#include "recorder/cli/record_session.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/testing/fake_activity_starting.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "recorder/capture/testing/fake_power_reading.h"
#include "recorder/capture/testing/fake_stereo_capture.h"
#include "recorder/cli/testing/simulated_session_clock.h"
#include "tests/support/audio_test_env.h"
#include "tests/support/protocol_schema.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::SimulatedSessionClock;
using testing::TempDir;

// Object IDs of the fake devices: two inputs, the second one at 44100 Hz, and two outputs for the
// switch tests.
constexpr AudioObjectID kMic = 10;
constexpr AudioObjectID kOtherMic = 11;
constexpr AudioObjectID kSpeakers = 20;
constexpr AudioObjectID kHeadphones = 21;

// A session with everything around it scripted.
struct SessionHarness {
  SessionHarness() {
    // Both defaults are set, and the output folder does not exist yet, so begin() must make it.
    hw.addDevice({kMic, "built-in-mic", "Built-in Microphone", {1}, {}, 48000});
    hw.addDevice({kOtherMic, "usb-mic", "USB Microphone", {2}, {}, 44100});
    hw.addDevice({kSpeakers, "speakers", "Speakers", {}, {2}, 48000});
    hw.addDevice({kHeadphones, "headphones", "Headphones", {}, {2}, 48000});
    hw.setDefaultInput(kMic);
    hw.setDefaultOutput(kSpeakers);
    options.out = scratch.path() / "meetings" / "one.wav";
  }

  RecordSession::Environment environment() {
    RecordSession::Environment env;
    env.hardware = &hw;
    // Each request is recorded; when failCapture returns true, the lambda throws a failure like a
    // real capture's, naming the tap when system audio was asked and the aggregate device
    // otherwise, with status -19, shown as No such device in the messages below.
    env.makeCapture = [this](const RecordingRequest& request, std::function<void()> onMicLost) {
      requests.push_back(request);
      if (failCapture && failCapture(request)) {
        throw AudioObject::Failure(
            request.includesSystemAudio ? "create system audio tap" : "create aggregate device",
            -19);
      }
      // The mic-lost callback is kept, so a test can fire it as the capture would.
      micLost = std::move(onMicLost);
      auto made = std::make_unique<FakeStereoCapture>();
      made->captureDetails.micName = request.mic.name;
      made->captureDetails.micUID = request.mic.uid;
      made->captureDetails.deviceRate = 48000;
      made->captureDetails.micChannels = 1;
      // The fake gives a 48 kHz device and a mono microphone whatever the request, with two system
      // channels only when system audio was asked.
      made->captureDetails.systemChannels = request.includesSystemAudio ? 2 : 0;
      // This raw pointer to the capture owned by the session is usable only while the session
      // lives.
      capture = made.get();
      return std::unique_ptr<StereoCapture>(std::move(made));
    };
    env.micStatus = [this] { return micStatus; };
    env.power = &power;
    env.activity = &activity;
    env.clock = &clock;
    // The stop callback is kept, so tests can fire any stop reason.
    env.startTriggers = [this](StopTriggers::Stop stop) {
      triggered = std::move(stop);
      return std::shared_ptr<void>();
    };
    // A fixed free space of 1000000000 bytes, which the write_gaps message shows as 1.0 GB.
    env.freeSpace = [](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      return 1'000'000'000;
    };
    // Records which file was read and always answers 96000 frames, which is 2.0 s at 48 kHz.
    env.fileFrames = [this](const std::filesystem::path& file) {
      framesReadFrom = file;
      return std::int64_t(96000);
    };
    // Every line is checked against the protocol schema before it is parsed and kept.
    env.writeLine = [this](std::string_view, std::string line) {
      testing::expectProtocolLine(line);
      lines.push_back(Json::parse(line));
    };
    env.log = [this](std::string_view text) { logs.emplace_back(text); };
    return env;
  }

  void begin() {
    session = std::make_unique<RecordSession>(options, environment());
    // begin returns a status only when the start fails; a running session gives its exit status
    // later, through the callback.
    startStatus = session->begin([this](int status) { finished.push_back(status); });
  }

  std::vector<Json> linesOf(std::string_view type) const {
    std::vector<Json> found;
    for (const Json& line : lines) {
      if (line["type"] == type) found.push_back(line);
    }
    return found;
  }

  // Every line's type in order, without the levels.
  std::vector<std::string> types() const {
    std::vector<std::string> found;
    for (const Json& line : lines) {
      if (line["type"] != "levels") found.push_back(line["type"]);
    }
    return found;
  }

  TempDir scratch;
  FakeAudioHardware hw;
  // Not in low power mode, a fair thermal state, on battery at 42 percent, as the first power line
  // shows.
  FakePowerReading power{
      PowerSnapshot{false, ThermalState::fair, PowerSnapshot::Battery{true, 42}}};
  FakeActivityStarting activity;
  SimulatedSessionClock clock;
  RecordOptions options;
  // Granted unless a case sets it to denied or restricted.
  MicAuthorization::Status micStatus = MicAuthorization::Status::granted;
  // When empty, every capture succeeds.
  std::function<bool(const RecordingRequest&)> failCapture;

  // What the session did, kept for the tests to inspect.
  std::vector<RecordingRequest> requests;
  FakeStereoCapture* capture = nullptr;
  std::function<void()> micLost;
  StopTriggers::Stop triggered;
  std::filesystem::path framesReadFrom;
  std::vector<Json> lines;
  std::vector<std::string> logs;
  std::unique_ptr<RecordSession> session;
  std::optional<int> startStatus;
  std::vector<int> finished;
};

// Tests use the harness members directly; cases that need a fresh session each build their own
// SessionHarness.
class RecordSessionTest : public ::testing::Test, public SessionHarness {};

TEST_F(RecordSessionTest, StartsRecordingAndSaysWhat) {
  options.mic = "usb-mic";
  options.excludePIDs = {123, 456};
  begin();
  // No start status means the session started and is running.
  ASSERT_FALSE(startStatus);
  ASSERT_EQ(requests.size(), 1u);
  const auto path = (scratch.path() / "meetings" / "one.wav").string();
  // The request carries the usb microphone's object, uid and name, both flags true, the excluded
  // PIDs and the output path.
  EXPECT_EQ(
      requests[0],
      (RecordingRequest{{kOtherMic, "usb-mic", "USB Microphone"}, true, true, {123, 456}, path}));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "meetings"));
  EXPECT_EQ(lines.at(0), Json::parse(R"({"v":1,"type":"started","path":")" + path +
                                     R"(","sampleRate":48000,"channels":2,"format":"pcm_s16le",
                                        "mic":"USB Microphone","systemAudio":true})"));
  EXPECT_EQ(lines.at(1), Json::parse(R"({"v":1,"type":"power","lowPowerMode":false,
                                        "thermal":"fair","onBattery":true,"batteryPercent":42})"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "capture: " + capture->details().description());
  ASSERT_EQ(activity.begun.size(), 1u);
  EXPECT_EQ(activity.begun[0].reason, "Recording a meeting");
  EXPECT_TRUE(activity.ended.empty());
  // Four timers run while recording; after a stop or a failed start there are none.
  EXPECT_EQ(clock.activeTimers(), 4u);
  // One listener on the default output watches for moves of system audio.
  EXPECT_EQ(hw.listenerCount(audio::kSystemObject, OutputWatch::address), 1u);
}

TEST_F(RecordSessionTest, LevelsArePeaksSinceTheLastLine) {
  options.levelsHz = 10;
  begin();
  // The third argument is the audio's clock; the first interval's peaks are 0.7 and 1.5, and 1.5
  // is clamped to 1.0.
  capture->meter().record(0.2f, 0.1f, 1);
  capture->meter().record(0.7f, 1.5f, 2);
  capture->meter().record(0.4f, -0.3f, 3);
  // The peaks reset after each line, so the second interval, with no audio, gives zeros.
  clock.advance(100ms);
  clock.advance(100ms);
  const auto levels = linesOf("levels");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0]["you"], 0.7);
  EXPECT_EQ(levels[0]["others"], 1.0);
  EXPECT_EQ(levels[1]["you"], 0.0);
  EXPECT_EQ(levels[1]["others"], 0.0);
  // At 10 Hz, 30 s more adds 300 lines, 302 in all, and in that time a second power line is
  // written.
  clock.advance(30s);
  EXPECT_EQ(linesOf("levels").size(), 302u);
  EXPECT_EQ(linesOf("power").size(), 2u);
}

TEST_F(RecordSessionTest, FailedStartsEndWithOneErrorAndTheirStatus) {
  // A plain file under which the folder case tries to make a folder.
  TempDir blocked;
  const auto file = blocked.path() / "a-file";
  std::ofstream(file) << "x";
  const struct {
    std::string name;
    std::function<void(SessionHarness&)> setUp;
    std::string code;
    std::string message;
    int status;
    std::size_t captureAttempts;
  } cases[] = {
      {"unknown microphone", [](auto& t) { t.options.mic = "nosuch"; }, "device_not_found",
       "The microphone wasn't found: nosuch.", 4, 0},
      {"unreadable default microphone",
       [](auto& t) { t.hw.failProperty(audio::kSystemObject, audio::kDefaultInputDevice, -5); },
       "device_not_found",
       "The microphone wasn't found: read the default input device failed: Input/output error.", 4,
       0},
      {"permission denied", [](auto& t) { t.micStatus = MicAuthorization::Status::denied; },
       "mic_permission_denied", "Microphone access is off for Pellora.", 3, 0},
      {"permission restricted", [](auto& t) { t.micStatus = MicAuthorization::Status::restricted; },
       "mic_permission_denied", "Microphone access is off for Pellora.", 3, 0},
      {"capture fails with and without system audio",
       [](auto& t) { t.failCapture = [](const RecordingRequest&) { return true; }; },
       "capture_failed", "Recording failed: create aggregate device failed: No such device.", 5, 2},
      {"capture fails without system audio asked",
       [](auto& t) {
         // Without system audio there is no retry, so one capture attempt; with it, the session
         // retries without system audio, and the error given is that second attempt's.
         t.options.systemAudio = false;
         t.failCapture = [](const RecordingRequest&) { return true; };
       },
       "capture_failed", "Recording failed: create aggregate device failed: No such device.", 5, 1},
      {"folder cannot be made", [file](auto& t) { t.options.out = file / "sub" / "x.wav"; },
       "file_io_failed", "Couldn't write the recording: Not a directory.", 6, 0},
  };
  // Each case runs on its own fresh harness, so the setup of one case cannot carry over to the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness t;
    c.setUp(t);
    t.begin();
    // Every failed start must end with one error line and its status, with no started line.
    EXPECT_EQ(t.startStatus, c.status);
    EXPECT_EQ(t.requests.size(), c.captureAttempts);
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(t.lines.back(),
              (Json{{"v", 1}, {"type", "error"}, {"code", c.code}, {"message", c.message}}));
    EXPECT_EQ(std::ranges::count(t.types(), "error"), 1);
    EXPECT_EQ(std::ranges::count(t.types(), "started"), 0);
    // Even a start that fails before any capture begins and ends the activity once.
    EXPECT_EQ(t.activity.begun.size(), 1u);
    EXPECT_EQ(t.activity.ended.size(), 1u);
    // Nothing may be left running after a failed start: no timers and no stop triggers.
    EXPECT_EQ(t.clock.activeTimers(), 0u);
    EXPECT_FALSE(t.triggered);
  }
}

TEST_F(RecordSessionTest, RecordsTheMicrophoneAloneWhenSystemAudioFails) {
  // Only requests with system audio fail, so the session falls back to the microphone alone.
  failCapture = [](const RecordingRequest& request) { return request.includesSystemAudio; };
  begin();
  ASSERT_FALSE(startStatus);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].includesSystemAudio);
  // The system_audio_unavailable warning comes before started, and without system audio no output
  // listener is added.
  EXPECT_EQ(types(), (std::vector<std::string>{"warning", "started", "power"}));
  EXPECT_EQ(lines[0]["code"], "system_audio_unavailable");
  EXPECT_EQ(lines[0]["message"],
            "System audio can't be recorded: create system audio tap failed: No such device");
  EXPECT_EQ(lines[1]["systemAudio"], false);
  EXPECT_EQ(hw.listenerCount(audio::kSystemObject, OutputWatch::address), 0u);
}

TEST_F(RecordSessionTest, ReportsFirstAudioAndStallsOfTheMicrophone) {
  begin();
  // No audioFlow line before 3 s of silence; at exactly 3 s, a flowing false line and a log line.
  clock.advance(2900ms);
  EXPECT_TRUE(linesOf("audioFlow").empty());
  clock.advance(100ms);
  ASSERT_EQ(linesOf("audioFlow").size(), 1u);
  EXPECT_EQ(linesOf("audioFlow")[0]["flowing"], false);
  EXPECT_EQ(logs.back(), "no audio has arrived from Built-in Microphone for 3 s");

  // The first audio, at clock 1234.5, gives firstAudio; a flowing true line follows within the
  // next ticks.
  capture->meter().record(0, 0, 1234.5);
  clock.advance(500ms);
  capture->meter().record(0, 0, 1235);
  clock.advance(500ms);
  EXPECT_EQ(types(),
            (std::vector<std::string>{"started", "power", "audioFlow", "firstAudio", "audioFlow"}));
  EXPECT_EQ(linesOf("firstAudio")[0]["clock"], 1234.5);
  EXPECT_EQ(linesOf("audioFlow")[1]["flowing"], true);
  EXPECT_EQ(logs.back(), "audio is arriving from Built-in Microphone");
}

TEST_F(RecordSessionTest, StopSendsPendingFirstAudioThenOneStoppedLine) {
  begin();
  // Only the first stop counts: the later stdin close and mic loss add no second stopped line, and
  // the capture is stopped once.
  capture->meter().record(0.5f, 0, 77);
  capture->failedWrites = 3;
  triggered(StopReason::requested);
  triggered(StopReason::stdinClosed);
  micLost();
  // A firstAudio line still pending is sent before stopped.
  EXPECT_EQ(types(), (std::vector<std::string>{"started", "power", "firstAudio", "stopped"}));
  // frames come from fileFrames, 96000, giving 2.0 seconds; failedWrites comes from the capture.
  EXPECT_EQ(lines.back(), Json::parse(R"({"v":1,"type":"stopped","path":")" +
                                      framesReadFrom.string() + R"(","frames":96000,
                                      "seconds":2.0,"failedWrites":3,"reason":"requested"})"));
  EXPECT_EQ(framesReadFrom, scratch.path() / "meetings" / "one.wav");
  EXPECT_EQ(capture->stopCalls, 1);
  EXPECT_EQ(finished, std::vector<int>{0});
  EXPECT_EQ(activity.ended.size(), 1u);
  EXPECT_EQ(clock.activeTimers(), 0u);
  EXPECT_EQ(hw.listenerCount(audio::kSystemObject, OutputWatch::address), 0u);
}

TEST_F(RecordSessionTest, EveryStopReasonEndsTheRecording) {
  const struct {
    std::string name;
    std::function<void(SessionHarness&)> stop;
    std::string reason;
  } cases[] = {
      {"stdin command", [](auto& t) { t.triggered(StopReason::requested); }, "requested"},
      {"signal", [](auto& t) { t.triggered(StopReason::signal); }, "signal"},
      {"end of stdin", [](auto& t) { t.triggered(StopReason::stdinClosed); }, "stdin_closed"},
      {"microphone gone", [](auto& t) { t.micLost(); }, "mic_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness t;
    t.begin();
    c.stop(t);
    ASSERT_EQ(t.linesOf("stopped").size(), 1u);
    EXPECT_EQ(t.linesOf("stopped")[0]["reason"], c.reason);
    EXPECT_EQ(t.finished, std::vector<int>{0});
  }
}

TEST_F(RecordSessionTest, AFileThatCannotBeFinishedIsAnErrorWithoutStopped) {
  begin();
  // When the file cannot be finished, the error takes the place of stopped, and the exit status is
  // 6.
  capture->stopFailure = AudioObject::Failure("close file", -36);
  triggered(StopReason::signal);
  EXPECT_EQ(types(), (std::vector<std::string>{"started", "power", "error"}));
  EXPECT_EQ(lines.back()["code"], "file_io_failed");
  EXPECT_EQ(lines.back()["message"],
            "Couldn't write the recording: close file failed: an input/output error.");
  EXPECT_EQ(finished, std::vector<int>{6});
}

// The warning comes 15 minutes before the limit, or at 1 s when the limit is shorter: 0.1 h is 6
// minutes, so it warns at 1 s and stops at 6 min.
TEST_F(RecordSessionTest, TimeLimitWarnsFifteenMinutesAheadThenStops) {
  const struct {
    double maxHours;
    std::chrono::seconds warnedAt;
    std::chrono::seconds stoppedAt;
  } cases[] = {
      {6, 5h + 45min, 6h},
      {0.1, 1s, 6min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxHours);
    SessionHarness t;
    t.options.maxHours = c.maxHours;
    t.options.levelsHz = 1;
    t.begin();
    // Stepping to one second before each moment checks that nothing comes early.
    t.clock.advance(c.warnedAt - 1s);
    EXPECT_TRUE(t.linesOf("warning").empty());
    t.clock.advance(1s);
    ASSERT_EQ(t.linesOf("warning").size(), 1u);
    EXPECT_EQ(t.linesOf("warning")[0], Json::parse(R"({"v":1,"type":"warning","code":"limit_near",
                              "message":"The recording stops in 15 minutes."})"));
    t.clock.advance(c.stoppedAt - c.warnedAt - 1s);
    EXPECT_TRUE(t.linesOf("stopped").empty());
    t.clock.advance(1s);
    ASSERT_EQ(t.linesOf("stopped").size(), 1u);
    EXPECT_EQ(t.linesOf("stopped")[0]["reason"], "limit");
    EXPECT_EQ(t.lines.back(), Json::parse(R"({"v":1,"type":"error","code":"limit_reached",
                              "message":"The recording reached its time limit; the file is complete."})"));
    // After stopped, the limit_reached error ends the session with status 7.
    EXPECT_EQ(t.finished, std::vector<int>{7});
    EXPECT_EQ(t.linesOf("warning").size(), 1u);
  }
}

TEST_F(RecordSessionTest, RefusedWritesWarnThenStopSavingThenRecover) {
  begin();
  // Each second adds 10 refused writes, for five seconds.
  capture->lastStatus = -34;
  for (int second = 1; second <= 5; ++second) {
    capture->failedWrites += 10;
    clock.advance(1s);
  }
  // The first second gives one write_gaps warning, counting 10; after five seconds with nothing
  // saved comes saving false, counting 50.
  const auto warnings = linesOf("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], Json::parse(R"({"v":1,"type":"warning","code":"write_gaps",
      "message":"Audio couldn't be written: the disk is full or refused the write (OSStatus -34). 1.0\u00a0GB free on the disk.",
      "failedWrites":10})"));
  ASSERT_EQ(linesOf("saving").size(), 1u);
  EXPECT_EQ(linesOf("saving")[0],
            Json::parse(R"({"v":1,"type":"saving","saving":false,"failedWrites":50})"));
  EXPECT_EQ(logs.back(), "no audio has reached the file for 5 s (50 writes refused)");
  // A second with no new refused writes counts as saving again.
  clock.advance(1s);
  ASSERT_EQ(linesOf("saving").size(), 2u);
  EXPECT_EQ(linesOf("saving")[1],
            Json::parse(R"({"v":1,"type":"saving","saving":true,"failedWrites":50})"));
  EXPECT_EQ(logs.back(), "audio reaches the file again (50 writes were refused)");
}

TEST_F(RecordSessionTest, SaysWhenFreeSpaceIsUnknown) {
  RecordSession::Environment env = environment();
  // When free space is unknown, only the tail of the warning changes.
  env.freeSpace = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return {}; };
  session = std::make_unique<RecordSession>(options, env);
  ASSERT_FALSE(session->begin([](int) {}));
  capture->lastStatus = -36;
  capture->failedWrites = 1;
  clock.advance(1s);
  ASSERT_EQ(linesOf("warning").size(), 1u);
  EXPECT_EQ(linesOf("warning")[0]["message"],
            "Audio couldn't be written: the disk is full or refused the write (OSStatus -36). "
            "Free space on the disk is unknown.");
}

TEST_F(RecordSessionTest, WarnsWhereTheDefaultOutputSettlesOnAnotherDevice) {
  begin();
  // A new default output is told only once it has held for 1 s.
  hw.setDefaultOutput(kHeadphones);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  // 900 ms is not enough; the warning comes at 1 s.
  clock.advance(900ms);
  EXPECT_TRUE(linesOf("warning").empty());
  clock.advance(100ms);
  ASSERT_EQ(linesOf("warning").size(), 1u);
  EXPECT_EQ(linesOf("warning")[0], Json::parse(R"({"v":1,"type":"warning","code":"device_changed",
                            "message":"System audio moved to Headphones; the recording goes on."})"));
  // Through another device and back within the settling time: no move.
  hw.setDefaultOutput(kSpeakers);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  clock.advance(500ms);
  hw.setDefaultOutput(kHeadphones);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  // Speakers for 500 ms, then headphones again: the move never settled anywhere new, so no second
  // warning.
  clock.advance(2s);
  EXPECT_EQ(linesOf("warning").size(), 1u);
  // A move under way when the recording stops is not told.
  hw.setDefaultOutput(kSpeakers);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  // A stop cancels the pending move, and the output listener is removed, so later notifications
  // are not heard.
  triggered(StopReason::requested);
  clock.advance(2s);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(linesOf("warning").size(), 1u);
}

// The copied callbacks outlive the session; firing them after the reset must do nothing.
TEST_F(RecordSessionTest, CallbacksAfterTheSessionIsGoneDoNothing) {
  begin();
  auto stop = triggered;
  auto lost = micLost;
  session.reset();
  stop(StopReason::requested);
  lost();
  EXPECT_TRUE(linesOf("stopped").empty());
  EXPECT_TRUE(finished.empty());
}

// The audio service's state as the layer announces it.
void setService(FakeAudioHardware& hw, bool running) {
  // Sets the flag, notifies its listeners, then runs the main queue, so the session handles the
  // change at once.
  hw.setValue(audio::kSystemObject, audio::kServiceIsRunning, std::uint32_t(running ? 1 : 0));
  hw.notify(audio::kSystemObject, {audio::kServiceIsRunning, audio::kScopeGlobal, 0});
  FakeAudioHardware::runMainQueue();
}

// The capture is suspended on loss and resumed only once a matching microphone is present: for
// "default", the new default input; for a uid, the device with that uid, even under the new object
// 30.
TEST_F(RecordSessionTest, AServiceRestartSuspendsThenResumesWithTheSameMicrophone) {
  const struct {
    std::string name;
    std::string mic;
    // What the returned service holds when it comes back, and what arrives after.
    std::function<void(FakeAudioHardware&)> onReturn;
    std::function<void(FakeAudioHardware&)> later;
    std::string resumed;
  } cases[] = {
      {"the default input, whichever it is now", "default",
       [](auto& hw) { hw.setDefaultInput(audio::kUnknownObject); },
       [](auto& hw) {
         hw.setDefaultInput(kOtherMic);
         hw.notify(audio::kSystemObject, {audio::kDefaultInputDevice, audio::kScopeGlobal, 0});
       },
       "resume usb-mic"},
      {"the same uid, under a new object", "built-in-mic", [](auto& hw) { hw.removeObject(kMic); },
       [](auto& hw) {
         hw.addDevice({30, "built-in-mic", "Built-in Microphone", {1}, {}, 48000});
         hw.notify(audio::kSystemObject, {audio::kDevices, audio::kScopeGlobal, 0});
       },
       "resume built-in-mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness t;
    t.options.mic = c.mic;
    t.begin();
    t.capture->meter().record(0, 0, 10);
    t.clock.advance(500ms);
    ASSERT_EQ(t.linesOf("audioFlow").size(), 1u);

    // Losing the service suspends the capture and says flowing false at once.
    setService(t.hw, false);
    EXPECT_EQ(t.capture->calls, std::vector<std::string>{"suspend"});
    // Said at once, not after the usual three silent seconds.
    ASSERT_EQ(t.linesOf("audioFlow").size(), 2u);
    EXPECT_EQ(t.linesOf("audioFlow")[1]["flowing"], false);

    // Back, but without the microphone yet: nothing to resume with, and the wait goes on.
    c.onReturn(t.hw);
    setService(t.hw, true);
    // A second after the return, there is still nothing to resume with.
    t.clock.advance(1s);
    EXPECT_EQ(t.capture->calls, std::vector<std::string>{"suspend"});
    c.later(t.hw);
    FakeAudioHardware::runMainQueue();
    EXPECT_EQ(t.capture->calls, (std::vector<std::string>{"suspend", c.resumed}));
    ASSERT_EQ(t.linesOf("warning").size(), 1u);
    EXPECT_EQ(t.linesOf("warning")[0], Json::parse(R"({"v":1,"type":"warning",
        "code":"device_changed","message":"The audio service restarted; the recording goes on."})"));
    t.capture->meter().record(0, 0, 20);
    t.clock.advance(500ms);
    EXPECT_EQ(t.linesOf("audioFlow").back()["flowing"], true);

    // No deadline is left running: a minute later the recording still goes on.
    t.clock.advance(60s);
    EXPECT_TRUE(t.linesOf("stopped").empty());
    t.triggered(StopReason::requested);
    EXPECT_EQ(t.capture->calls.back(), c.resumed);  // no padding: the audio is back
    EXPECT_EQ(t.linesOf("stopped")[0]["reason"], "requested");
  }
}

// The wait lasts 30 s from the loss: at 29.75 s nothing has stopped, and at 30 s the recording
// stops with mic_lost.
TEST_F(RecordSessionTest, AServiceNotBackWithTheMicrophoneWithin30SecondsIsMicLost) {
  const struct {
    std::string name;
    std::function<void(SessionHarness&)> afterLoss;
  } cases[] = {
      {"never back", [](auto&) {}},
      {"back without the microphone",
       [](auto& t) {
         t.hw.removeObject(kMic);
         setService(t.hw, true);
       }},
      {"back, but every resume fails",
       [](auto& t) {
         // A return where every resume fails counts as not back.
         t.capture->resumeFailure = AudioObject::Failure("create aggregate device", -19);
         setService(t.hw, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness t;
    t.options.mic = "built-in-mic";
    t.begin();
    setService(t.hw, false);
    c.afterLoss(t);
    t.clock.advance(29750ms);
    EXPECT_TRUE(t.linesOf("stopped").empty());
    t.clock.advance(250ms);
    ASSERT_EQ(t.linesOf("stopped").size(), 1u);
    EXPECT_EQ(t.linesOf("stopped")[0]["reason"], "mic_lost");
    // The file ends where the audio ended: the wait is not written into it.
    EXPECT_EQ(std::count(t.capture->calls.begin(), t.capture->calls.end(), "keepTimelineToNow"), 0);
    EXPECT_EQ(t.capture->stopCalls, 1);
    EXPECT_EQ(t.finished, std::vector<int>{0});
    EXPECT_EQ(t.clock.activeTimers(), 0u);
    // The service-running listener is removed when the session stops.
    EXPECT_EQ(t.hw.listenerCount(audio::kSystemObject,
                                 {audio::kServiceIsRunning, audio::kScopeGlobal, 0}),
              0u);
  }
}

// A stop during the wait calls keepTimelineToNow before stopping, so the file also covers the time
// waited.
TEST_F(RecordSessionTest, AStopDuringTheWaitKeepsTheFileAsLongAsTheMeeting) {
  begin();
  setService(hw, false);
  clock.advance(5s);
  triggered(StopReason::requested);
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"suspend", "keepTimelineToNow"}));
  EXPECT_EQ(capture->stopCalls, 1);
  EXPECT_EQ(linesOf("stopped")[0]["reason"], "requested");
  EXPECT_EQ(finished, std::vector<int>{0});
}

TEST_F(RecordSessionTest, TheSameOutputAnnouncedAgainIsNoChange) {
  begin();
  // The session manager restarted: the same default again, then the same device as a new
  // object (the audio service restarted), then nothing for a moment.
  hw.notify(audio::kSystemObject, OutputWatch::address);
  hw.addDevice({22, "speakers", "Speakers", {}, {2}, 48000});
  hw.setDefaultOutput(22);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  hw.setDefaultOutput(audio::kUnknownObject);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  hw.setDefaultOutput(kSpeakers);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  clock.advance(2s);
  // The same default announced again, the same uid as a new object, or a brief unknown default is
  // no move.
  EXPECT_TRUE(linesOf("warning").empty());
}

// The placeholder output seen while the service is away is never told; only where the default
// settles after the return is.
TEST_F(RecordSessionTest, OutputMovesWhileTheServiceIsAwayAreToldOnceWhereTheySettle) {
  begin();
  setService(hw, false);
  // The returning service passes through a placeholder, then settles on headphones.
  hw.addDevice({23, "auto_null", "Dummy Output", {}, {2}, 48000});
  hw.setDefaultOutput(23);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  FakeAudioHardware::runMainQueue();
  clock.advance(2s);
  hw.setDefaultOutput(kHeadphones);
  hw.notify(audio::kSystemObject, OutputWatch::address);
  // A return with the microphone present resumes at once.
  setService(hw, true);
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"suspend", "resume built-in-mic"}));
  // The restart warning comes first, then the settled move to the headphones.
  clock.advance(2s);
  std::vector<std::string> messages;
  for (const Json& line : linesOf("warning")) messages.push_back(line["message"]);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"The audio service restarted; the recording goes on.",
                                      "System audio moved to Headphones; the recording goes on."}));
}

}  // namespace
}  // namespace pellora
