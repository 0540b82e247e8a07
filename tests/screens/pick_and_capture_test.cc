/*
 * Drives the pick-and-capture command through fakes of the window picker, the screenshot source
 * and screen access, with a simulated clock. A post hook runs handed-over work at once, so each
 * test runs on one thread. begin presents the picker, and its observer then takes a pick, a
 * cancel, a finish or the time-out. A pick becomes one screenshot request; once answerNext answers
 * it, the shot is written and one JSON line is sent. finishedWith gives the exit status: 0 for a
 * shot or a cancel, 5 for capture failures and 6 for file failures.
 */
#include "recorder/cli/pick_and_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "recorder/cli/testing/simulated_session_clock.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/testing/fake_window_picker.h"
#include "recorder/screens/testing/fake_window_system.h"
#include "tests/screens/decoded_jpeg.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// A solid BGRA image.
Image solid(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r) {
  // Within each pixel the channel order is blue, green, red, so the fifth argument is red.
  Image image(width, height);
  for (size_t i = 0; i < image.byteCount(); i += 4) {
    image.data()[i] = b;
    image.data()[i + 1] = g;
    image.data()[i + 2] = r;
    image.data()[i + 3] = 255;
  }
  return image;
}

// Every picked window has id 77 and content at (10, 20); width and height are multiplied by scale
// to give the capture size in pixels.
PickedWindow windowOf(double width, double height, double scale = 1) {
  PickedWindow window;
  window.windowID = 77;
  window.contentRect = {10, 20, width, height};
  window.pointPixelScale = scale;
  return window;
}

class PickAndCaptureTest : public ::testing::Test {
 protected:
  // The command over fakes. `post` runs the hand-over to the main thread at once.
  std::shared_ptr<PickAndCapture> make(const std::filesystem::path& out) {
    auto picker = std::make_unique<FakeWindowPicker>();
    auto screenshots = std::make_unique<FakeWindowScreenshots>();
    auto access = std::make_unique<FakeScreenAccess>();
    picker_ = picker.get();
    screenshots_ = screenshots.get();
    access_ = access.get();
    PickAndCaptureEnvironment environment;
    environment.clock = &clock_;
    // The first callback receives the stdout lines, and its first argument is ignored here; the
    // second receives the stderr log text.
    environment.sink = {[this](std::string_view, std::string line) { lines_.push_back(line); },
                        [this](std::string_view text) { logs_.emplace_back(text); }};
    // A pid present in apps_ maps to its stored name, even an empty one; any other pid gives
    // nullopt.
    environment.appOfProcess = [this](int32_t pid) -> std::optional<std::string> {
      const auto it = apps_.find(pid);
      return it == apps_.end() ? std::nullopt : std::optional(it->second);
    };
    environment.post = [](std::function<void()> work) { work(); };
    // No real signal sources are set up, so tests deliver a signal's outcome by calling finish on
    // the observer.
    environment.watchSignals = false;
    return PickAndCapture::make(out, {std::move(picker), std::move(screenshots), std::move(access)},
                                std::move(environment));
  }

  testing::TempDir dir_;
  // Set by tests whose lambdas capture this and need to reach the command they cancel.
  std::shared_ptr<PickAndCapture> command_;
  testing::SimulatedSessionClock clock_;
  // Maps a pid to an application name, and is read by appOfProcess.
  std::map<int32_t, std::string> apps_;
  std::vector<std::string> lines_;
  std::vector<std::string> logs_;
  FakeWindowPicker* picker_ = nullptr;
  FakeWindowScreenshots* screenshots_ = nullptr;
  FakeScreenAccess* access_ = nullptr;
};

TEST_F(PickAndCaptureTest, ChosenWindowIsWrittenIntoNewFoldersAndReported) {
  const pellora::testing::ScopedUmask umask(022);
  const auto out = dir_.path() / "new" / "nested" / "shot.jpg";
  auto command = make(out);
  command->begin();
  // begin opens exactly one screen-access connection and presents the picker once.
  EXPECT_EQ(access_->connections, 1);
  ASSERT_EQ(picker_->presented, 1);
  // A pick dismisses the picker and requests exactly one screenshot of the picked window.
  picker_->observer->pickerDidPick(windowOf(300, 200));
  EXPECT_EQ(picker_->dismissed, 1);
  ASSERT_EQ(screenshots_->requests.size(), 1u);
  EXPECT_EQ(screenshots_->requests[0].window.windowID, 77u);

  clock_.advance(1500ms);  // the time is read after the image arrived
  ASSERT_TRUE(screenshots_->answerNext(solid(300, 200, 10, 20, 200)));
  ASSERT_EQ(command->finishedWith(), 0);
  ASSERT_TRUE(std::filesystem::exists(out));
  const auto bytes = std::filesystem::file_size(out);
  const DecodedJpeg size = decodeJpeg(out);
  EXPECT_EQ(size.width, 300);
  EXPECT_EQ(size.height, 200);
  ASSERT_EQ(lines_.size(), 1u);
  // t is the simulated clock's reading after the 1.5 s advance, and app is "unknown" because
  // windowOf sets no pid or names.
  EXPECT_EQ(lines_[0], R"({"v":1,"type":"screenshot","t":1001.5,"path":")" + out.string() +
                           R"(","width":300,"height":200,"bytes":)" + std::to_string(bytes) +
                           R"(,"trigger":"manual","app":"unknown"})");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(clock_.activeTimers(), 0u);  // the time-out went with the answer
  // The shot and the folders made for it are the owner's alone.
  EXPECT_EQ(pellora::testing::modeOf(out), 0600);
  // Under umask 022, a folder created with 0777 would come out 0755, so 0700 on both new folders
  // is set by the command.
  EXPECT_EQ(pellora::testing::modeOf(out.parent_path()), 0700);
  EXPECT_EQ(pellora::testing::modeOf(out.parent_path().parent_path()), 0700);
}

TEST_F(PickAndCaptureTest, CaptureSizeFollowsTheWindowAndLargeShotsAreScaledDown) {
  // Points times scale, made whole and at least 1: 900.3 × 2 = 1800.6 gives 1801, and 500.5 × 2
  // gives 1001. 1200 × 800 at scale 2 is captured at 2400 × 1600 and written at 1920 × 1280 by the
  // longer-side limit. 0.2 × 0.2 still captures 1 × 1.
  struct Case {
    double width, height, scale;
    int32_t captureWidth, captureHeight;
    int writtenWidth, writtenHeight;
  } cases[] = {
      {900.3, 500.5, 2, 1801, 1001, 1801, 1001},
      {1200, 800, 2, 2400, 1600, 1920, 1280},
      {0.2, 0.2, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    lines_.clear();
    const auto out = dir_.path() / "shot.jpg";
    auto command = make(out);
    command->begin();
    picker_->observer->pickerDidPick(windowOf(c.width, c.height, c.scale));
    ASSERT_EQ(screenshots_->requests.size(), 1u);
    const ScreenshotConfiguration configuration = screenshots_->requests[0].configuration;
    EXPECT_EQ(configuration, (ScreenshotConfiguration{c.captureWidth, c.captureHeight, false}));
    // The answer uses the requested size, so the written size depends only on the command's own
    // scaling.
    ASSERT_TRUE(
        screenshots_->answerNext(solid(configuration.width, configuration.height, 90, 90, 90)));
    ASSERT_EQ(command->finishedWith(), 0);
    const DecodedJpeg size = decodeJpeg(out);
    EXPECT_EQ(size.width, c.writtenWidth);
    EXPECT_EQ(size.height, c.writtenHeight);
  }
}

TEST_F(PickAndCaptureTest, ApplicationOfThePickedWindow) {
  apps_ = {{41, "org.example.Notes"}, {42, ""}};
  // The cases show the order of preference: a non-empty name from appOfProcess, then a non-empty
  // bundleIdentifier, then a non-empty applicationName, else "unknown". Pid 40 is absent from
  // apps_ and pid 42 maps to an empty name, so both fall through.
  struct Case {
    const char* name;
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
    std::optional<std::string> application;
    std::string expected;
  } cases[] = {
      {"the running application of the pid", 41, "ignored", "ignored", "org.example.Notes"},
      {"no such process: the window's own id", 40, "org.example.Id", "Name", "org.example.Id"},
      {"an empty answer falls through", 42, std::nullopt, "Name", "Name"},
      {"an empty id gives the name", std::nullopt, "", "Name", "Name"},
      {"nothing known", std::nullopt, "", "", "unknown"},
      {"no pid, no names", std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto command = make(dir_.path() / "app.jpg");
    command->begin();
    PickedWindow window = windowOf(10, 10);
    window.pid = c.pid;
    window.bundleIdentifier = c.bundle;
    window.applicationName = c.application;
    picker_->observer->pickerDidPick(window);
    ASSERT_TRUE(screenshots_->answerNext(solid(10, 10, 0, 0, 0)));
    ASSERT_EQ(lines_.size(), 1u);
    // Only the end of the line is checked, since app is its last field.
    EXPECT_NE(lines_[0].find(R"("app":")" + c.expected + "\"}"), std::string::npos) << lines_[0];
  }
}

TEST_F(PickAndCaptureTest, CancelsEndWithTheReasonAndNoFile) {
  // The time-out is 120 s: at 119 s nothing has been sent, and the next second cancels with "no
  // answer".
  struct Case {
    const char* reason;
    std::function<void()> cancel;
  } cases[] = {
      {"the person cancelled", [this] { picker_->observer->pickerDidCancel(); }},
      {"signal",  // what the SIGINT and SIGTERM sources do
       [this] { command_->observer()->finish(PickAndCapture::Cancelled{"signal"}); }},
      {"no answer",
       [this] {
         clock_.advance(119s);
         ASSERT_TRUE(lines_.empty());  // still waiting just before the time-out
         clock_.advance(1s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    lines_.clear();
    logs_.clear();
    const auto out = dir_.path() / "never.jpg";
    command_ = make(out);
    command_->begin();
    // The observer is held before cancelling so the later outcomes below can still be sent to the
    // finished command.
    const auto observer = command_->observer();
    c.cancel();
    // Later outcomes are dropped.
    observer->pickerDidPick(windowOf(5, 5));
    observer->finish(PickAndCapture::Cancelled{"signal"});
    // This runs long past the time-out, so a timer left running would add a second line.
    clock_.advance(200s);
    ASSERT_EQ(command_->finishedWith(), 0);
    EXPECT_EQ(lines_, std::vector<std::string>{R"({"v":1,"type":"screenPickCancelled"})"});
    EXPECT_EQ(logs_, std::vector<std::string>{"pick-and-capture: cancelled (" +
                                              std::string(c.reason) + ")"});
    // The picker is dismissed once, however the cancel came.
    EXPECT_EQ(picker_->dismissed, 1);
    // No screenshot is requested for a pick that arrives after the cancel.
    EXPECT_TRUE(screenshots_->requests.empty());
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(PickAndCaptureTest, FailuresGiveTheirErrorAndStatus) {
  // The third argument is the reason text that the error messages below quote in parentheses.
  const auto gone = std::make_exception_ptr(StreamFailure("x", -1, "the window is gone"));
  std::filesystem::create_directory(dir_.path() / "folder-at-out");
  std::ofstream(dir_.path() / "plain-file") << "x";
  // Picker and capture failures exit 5 with capture_failed. Unwritable paths exit 6 with
  // file_io_failed and a message naming the path and the system's error text. For a folder at the
  // output path, only the code is checked.
  struct Case {
    const char* name;
    std::filesystem::path out;
    bool startFails;
    bool captureFails;
    std::string line;
    int status;
  } cases[] = {
      {"picker does not open", dir_.path() / "a.jpg", true, false,
       R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: the window picker did not open (the window is gone)."})",
       5},
      {"capture fails", dir_.path() / "a.jpg", false, true,
       R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: the picked window could not be captured (the window is gone)."})",
       5},
      {"a file where the folder should be", dir_.path() / "plain-file" / "a.jpg", false, false,
       R"({"v":1,"type":"error","code":"file_io_failed","message":"Couldn't write the recording: )" +
           (dir_.path() / "plain-file" / "a.jpg").string() + R"(: Not a directory."})",
       6},
      {"a folder where the file should be", dir_.path() / "folder-at-out", false, false, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto command = make(c.out);
    // startFailure makes presenting the picker fail, so no pick follows and the command fails at
    // once.
    if (c.startFails) picker_->startFailure = gone;
    command->begin();
    if (!c.startFails) {
      picker_->observer->pickerDidPick(windowOf(8, 8));
      // answerNext gets either an image or an exception, never both.
      ASSERT_TRUE(screenshots_->answerNext(
          c.captureFails ? std::nullopt : std::optional(solid(8, 8, 1, 2, 3)),
          c.captureFails ? gone : nullptr));
    }
    ASSERT_EQ(command->finishedWith(), c.status);
    ASSERT_EQ(lines_.size(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_[0], c.line);
    } else {
      EXPECT_NE(lines_[0].find(R"("code":"file_io_failed")"), std::string::npos) << lines_[0];
    }
    // Every failure path also clears the time-out.
    EXPECT_EQ(clock_.activeTimers(), 0u);
    // Nothing half-written is left behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

// Another program's grab (a global shortcut's, say) keeps the picker from opening for a
// moment: the picker is presented again until half a second after the first time.
TEST_F(PickAndCaptureTest, APickerRefusedForBusyInputIsPresentedAgainForHalfASecond) {
  // The failure is marked as busy input, which is retried, unlike the plain StreamFailure in the
  // previous test, which fails at once.
  const auto busy =
      std::make_exception_ptr(StreamFailure::inputBusy("another program holds the keyboard"));
  const std::string busyLog = "pick-and-capture: another program holds the keyboard; trying again";
  struct Case {
    const char* name;
    std::chrono::milliseconds busyFor;  // the picker refuses until then
    std::function<void()> answer;       // once it opened
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> logs;
  } cases[] = {
      {"free after 150 ms: picks",
       150ms,
       [this] {
         picker_->observer->pickerDidPick(windowOf(8, 8));
         ASSERT_TRUE(screenshots_->answerNext(solid(8, 8, 1, 2, 3)));
       },
       0,
       {},
       {busyLog}},
      {"free after 450 ms: cancels",
       450ms,
       [this] { picker_->observer->pickerDidCancel(); },
       0,
       {R"({"v":1,"type":"screenPickCancelled"})"},
       {busyLog, "pick-and-capture: cancelled (the person cancelled)"}},
      {"busy for good: the last refusal after 500 ms",
       10s,
       nullptr,
       5,
       {R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: the window picker did not open (another program holds the keyboard)."})"},
       {busyLog}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    logs_.clear();
    const auto out = dir_.path() / "busy.jpg";
    std::filesystem::remove(out);
    auto command = make(out);
    picker_->startFailure = busy;
    command->begin();
    std::chrono::milliseconds elapsed{0};
    // Time moves in 10 ms steps until the input would be free, stopping early if the command gives
    // up.
    for (; elapsed < c.busyFor && !command->finishedWith(); elapsed += 10ms) {
      clock_.advance(10ms);
    }
    if (c.answer) {
      picker_->startFailure = nullptr;
      // One more retry period lets the next presentation, now without a failure, open the picker.
      clock_.advance(PickAndCapture::kBusyRetryEvery);
      ASSERT_FALSE(command->finishedWith());
      ASSERT_TRUE(picker_->observer);
      c.answer();
    } else {
      // With the input busy for good, the command gives up exactly kBusyRetryFor after the first
      // presentation.
      EXPECT_EQ(elapsed, PickAndCapture::kBusyRetryFor);
    }
    ASSERT_EQ(command->finishedWith(), c.status);
    // One presentation at the start and one every 50 ms after a refusal, each cleaned up.
    const int refusals =
        int(std::min(c.busyFor, PickAndCapture::kBusyRetryFor) / PickAndCapture::kBusyRetryEvery) +
        1;
    EXPECT_EQ(picker_->presented, c.answer ? refusals + 1 : refusals);
    EXPECT_EQ(picker_->dismissed, picker_->presented);
    if (c.status == 0 && c.lines.empty()) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_NE(lines_[0].find(R"("type":"screenshot")"), std::string::npos) << lines_[0];
    } else {
      EXPECT_EQ(lines_, c.lines);
    }
    // The busy message is logged once, however many refusals follow.
    EXPECT_EQ(logs_, c.logs);
    EXPECT_EQ(clock_.activeTimers(), 0u);
  }
}

// An outcome that comes while the picker waits for the input ends the waiting.
TEST_F(PickAndCaptureTest, ASignalWhileWaitingForTheInputCancels) {
  command_ = make(dir_.path() / "never.jpg");
  picker_->startFailure =
      std::make_exception_ptr(StreamFailure::inputBusy("another program holds the pointer"));
  command_->begin();
  clock_.advance(120ms);
  // Saved so the check below shows that no presentation happens after the signal.
  const int presented = picker_->presented;
  command_->observer()->finish(PickAndCapture::Cancelled{"signal"});
  // Longer than any remaining retry window, so a retry timer left running would show up here.
  clock_.advance(1s);
  EXPECT_EQ(command_->finishedWith(), 0);
  EXPECT_EQ(picker_->presented, presented);
  EXPECT_EQ(lines_, std::vector<std::string>{R"({"v":1,"type":"screenPickCancelled"})"});
  EXPECT_EQ(clock_.activeTimers(), 0u);
}

TEST_F(PickAndCaptureTest, AnExistingFileIsReplacedWhole) {
  const auto out = dir_.path() / "shot.jpg";
  // A 1 MiB file; a 64 × 48 shot is far below 64 KiB, so the size check shows that none of the old
  // content was kept.
  std::ofstream(out) << std::string(1 << 20, 'z');
  auto command = make(out);
  command->begin();
  picker_->observer->pickerDidPick(windowOf(64, 48));
  ASSERT_TRUE(screenshots_->answerNext(solid(64, 48, 0, 200, 0)));
  ASSERT_EQ(command->finishedWith(), 0);
  EXPECT_LT(std::filesystem::file_size(out), 1u << 16);
  EXPECT_EQ(decodeJpeg(out).width, 64);
}

TEST_F(PickAndCaptureTest, ALostDisplayEndsTheCommandOnce) {
  for (const bool whileCapturing : {false, true}) {
    SCOPED_TRACE(whileCapturing ? "while capturing" : "while picking");
    lines_.clear();
    command_ = make(dir_.path() / "lost.jpg");
    command_->begin();
    const auto observer = command_->observer();
    if (whileCapturing) observer->pickerDidPick(windowOf(4, 4));
    // The lost display ends the command. The cancel and the failed answer that follow must add no
    // line and must not change status 5. In the picking case no request exists, so answerNext's
    // result is not checked.
    command_->displayLost();
    observer->pickerDidCancel();
    screenshots_->answerNext(std::nullopt, std::make_exception_ptr(std::runtime_error("gone")));
    EXPECT_EQ(command_->finishedWith(), 5);
    EXPECT_EQ(
        lines_,
        std::vector<std::string>{
            R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: the display connection was lost."})"});
    EXPECT_EQ(clock_.activeTimers(), 0u);
  }
}

// The picker may answer on a thread of its own, racing a signal and the time-out: exactly one
// outcome reaches the main thread.
TEST(PickAndCaptureObserver, OnlyTheFirstOfRacingOutcomesCounts) {
  // 200 rounds give the race many chances to let two outcomes through.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> resumed{0};
    PickAndCapture::Observer observer([&](PickAndCapture::Outcome) { ++resumed; });
    // Each thread spins on go so all four send at nearly the same moment; even threads cancel and
    // odd threads pick.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (i % 2 == 0) {
          observer.pickerDidCancel();
        } else {
          observer.pickerDidPick(PickedWindow{});
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // Exactly one of the four racing outcomes reached the callback.
    ASSERT_EQ(resumed, 1);
  }
}

}  // namespace
}  // namespace pellora
