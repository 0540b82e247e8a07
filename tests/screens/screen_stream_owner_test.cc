/*
 * Tests the owner of window streams, SystemScreens, against fakes for the window list, the
 * shareable-window answers, the stream maker and screen access, with a simulated clock. Each test
 * sets `windows->all`, calls `refresh`, answers the pending shareable request and finishes starts
 * or stops on the fake streams, in that order. It then checks what the RecordingSession received
 * and which lines and logs reached the sink. A stream counts as running only after its
 * `finishStart`, so a window appears in an update only after that.
 */
#include "recorder/cli/screen_stream_owner.h"

#include <gtest/gtest.h>

#include "recorder/cli/testing/simulated_session_clock.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/testing/fake_window_system.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// One `update` call, copied whole so tests can compare the latest selection, targets, suspended
// set and permission.
struct Update {
  WindowSelection selection;
  std::vector<ScreenTargetWindow> windows;
  std::set<uint32_t> suspended;
  bool permission;
};

// Keeps every call in order; a frame is reduced to its window and first grey cell, so
// `solidFrame(255)` delivered for window 5 is recorded as {5, 255}.
class RecordingSession : public ScreenWatchReceiver {
 public:
  void update(const WindowSelection& selection, std::vector<ScreenTargetWindow> windows,
              const std::set<uint32_t>& suspended, bool permission) override {
    updates.push_back({selection, std::move(windows), suspended, permission});
  }
  void frame(uint32_t window, double, const GraySample::Bytes& gray, const StreamFrame&) override {
    frames.emplace_back(window, gray[0]);
  }
  void suspended(uint32_t window) override { suspensions.push_back(window); }

  std::vector<Update> updates;
  std::vector<std::pair<uint32_t, uint8_t>> frames;  // window, first grey cell
  std::vector<uint32_t> suspensions;
};

// Every window carries 7 in its second field, the one value in the set that `make` passes as its
// first argument.
WindowInfo window(uint32_t id, std::string title, double width = 800, double height = 600) {
  return {id, 7, std::move(title), 0, width, height};
}

// All 160×90×4 bytes are `value`, so every channel and every grey cell come out alike.
StreamFrame solidFrame(uint8_t value) {
  auto buffer = PixelBuffer::create(160, 90);
  std::fill(buffer->mutableData(), buffer->mutableData() + 160 * 90 * 4, value);
  return {1, buffer, buffer->bounds()};
}

// The message "refused" is what the failure-logging test expects after "watch-screen: a stream
// failed: ".
std::exception_ptr streamFailure(int64_t code) {
  return std::make_exception_ptr(
      StreamFailure(std::string(StreamFailure::kStreamErrorDomain), code, "refused"));
}

class SystemScreensTest : public ::testing::Test {
 protected:
  // Builds a fresh ScreenSystem and SystemScreens; the raw pointers keep reaching the fakes after
  // ownership moves into `system`. `lines` and `logs` are not cleared here, and `session` is
  // whatever the field holds at this call.
  void make(std::vector<std::string> patterns = {}) {
    auto list = std::make_unique<FakeSystemWindowList>();
    auto shareable = std::make_unique<FakeShareableWindows>();
    auto streams = std::make_unique<FakeWindowStreamMaker>();
    auto access = std::make_unique<FakeScreenAccess>();
    windows = list.get();
    this->shareable = shareable.get();
    streamMaker = streams.get();
    this->access = access.get();
    system = {std::move(list), std::move(shareable), std::move(streams), std::move(access)};
    ScreenSink sink{[this](std::string_view, std::string line) { lines.push_back(line); },
                    [this](std::string_view text) { logs.emplace_back(text); }};
    screens =
        SystemScreens::make([] { return std::unordered_set<int32_t>{7}; }, TitlePatterns(patterns),
                            TitlePatterns(), 250, system, clock, session, sink);
  }
  void SetUp() override { make(); }

  // Lists the windows as shareable, answers the pending request and starts every new stream.
  void startStreams() {
    // Cleared first, so the answer lists exactly the current windows and no window of an earlier
    // listing.
    shareable->listed.clear();
    for (const WindowInfo& w : windows->all)
      shareable->listed.push_back({w.id, w.width, w.height, 1});
    // Each finished start may make the next stream, so the list grows while it is walked.
    // Streams made before were started already (and may be gone since).
    for (size_t from = streamMaker->made.size(); shareable->answerNext();
         from = streamMaker->made.size()) {
      for (size_t i = from; i < streamMaker->made.size(); ++i) streamMaker->made[i]->finishStart();
    }
  }

  testing::SimulatedSessionClock clock;
  ScreenSystem system;
  FakeSystemWindowList* windows = nullptr;
  FakeShareableWindows* shareable = nullptr;
  FakeWindowStreamMaker* streamMaker = nullptr;
  FakeScreenAccess* access = nullptr;
  // Handed to SystemScreens at `make`; replacing it afterwards has no effect until `make` runs
  // again.
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  std::vector<std::string> lines;
  std::vector<std::string> logs;
  std::shared_ptr<SystemScreens> screens;
};

// The first refresh already sends an update, with the selection chosen but no target, since no
// stream runs yet.
TEST_F(SystemScreensTest, TheFirstUpdateHasNoTargetUntilTheStreamRuns) {
  windows->all = {window(5, "Call")};
  screens->refresh();
  ASSERT_EQ(session->updates.size(), 1u);
  EXPECT_EQ(session->updates[0].selection.kind, WindowSelection::Kind::windows);
  EXPECT_TRUE(session->updates[0].windows.empty());

  startStreams();
  ASSERT_EQ(session->updates.size(), 2u);
  EXPECT_EQ(session->updates[1].windows, (std::vector<ScreenTargetWindow>{{5, "Call", 800, 600}}));
  EXPECT_EQ(screens->runningStreams(), 1u);

  // A resize reaches the stream once; the next update carries the new capture size.
  windows->all = {window(5, "Call", 900, 700)};
  // The second refresh sees the same size, so it sends the stream no second configuration.
  screens->refresh();
  screens->refresh();
  EXPECT_EQ(streamMaker->made[0]->configurationUpdates.size(), 1u);
  EXPECT_EQ(session->updates.back().windows,
            (std::vector<ScreenTargetWindow>{{5, "Call", 900, 700}}));
}

// Nothing listed means no stream. Across the two steps, the second request comes only once 1900 ms
// + 200 ms have passed, so the back-off ends between 1.9 s and 2.1 s.
TEST_F(SystemScreensTest, AnUnshareableWindowIsRetriedAfterItsBackOffWithoutAWord) {
  windows->all = {window(5, "Call")};
  screens->refresh();
  shareable->answerNext();  // nothing listed
  EXPECT_TRUE(streamMaker->made.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(logs.empty());

  const struct {
    std::chrono::milliseconds advance;
    size_t requests;
  } steps[] = {{1900ms, 1}, {200ms, 2}};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    screens->refresh();
    EXPECT_EQ(shareable->requests.size(), step.requests);
  }
}

// Window 5 fails at its start, again after 2 s and again after 6 s in all. That gives three log
// lines but only one warning line.
TEST_F(SystemScreensTest, RepeatedStartFailuresLogEachTimeWarnOnceAndLetTheNextWindowIn) {
  windows->all = {window(5, "Big", 1000, 800), window(6, "Small", 600, 400),
                  window(8, "Smaller", 500, 300)};
  screens->refresh();
  shareable->listed = {{5, 1000, 800, 1}, {6, 600, 400, 1}, {8, 500, 300, 1}};
  shareable->answerNext();
  // Window 5 fails, window 6 starts.
  for (size_t i = 0; i < streamMaker->made.size(); ++i) {
    FakeWindowStream* stream = streamMaker->made[i];
    stream->finishStart(stream->windowID() == 5 ? streamFailure(1) : nullptr);
  }
  const std::chrono::milliseconds waits[] = {2000ms, 4000ms};
  for (auto wait : waits) {
    clock.advance(wait);
    screens->refresh();
    shareable->answerNext();
    // Taken to be window 5's new stream: the retry makes the last stream made.
    streamMaker->made.back()->finishStart(streamFailure(1));
  }
  EXPECT_EQ(logs, std::vector<std::string>(3, "watch-screen: a stream failed: refused"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"({"v":1,"type":"warning","code":"screen_stream_failed","message":"Not watching a window: the window could not be captured."})");
  // While 5 waits, the next two by size are watched.
  screens->refresh();
  ASSERT_FALSE(session->updates.empty());
  std::vector<uint32_t> chosen;
  for (const WindowInfo& w : session->updates.back().selection.windows) chosen.push_back(w.id);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{6, 8}));
}

// Only titles matching "Meet" are chosen.
TEST_F(SystemScreensTest, AFrameOfAWindowNoLongerChosenIsDroppedAndItsStreamStopped) {
  make({"Meet"});
  windows->all = {window(5, "Meet")};
  screens->refresh();
  startStreams();
  FakeWindowStream* stream = streamMaker->made[0];
  stream->deliver(solidFrame(255));
  EXPECT_EQ(session->frames, (std::vector<std::pair<uint32_t, uint8_t>>{{5, 255}}));

  // No refresh follows: the next frame itself finds the window no longer chosen, drops the frame,
  // stops the stream once and updates with `tabNotInFront`.
  windows->all = {window(5, "Other")};
  stream->deliver(solidFrame(255));
  EXPECT_EQ(session->frames.size(), 1u);
  EXPECT_EQ(stream->stops, 1);
  EXPECT_EQ(screens->runningStreams(), 0u);
  EXPECT_EQ(session->updates.back().selection.kind, WindowSelection::Kind::tabNotInFront);
  stream->deliver(solidFrame(255));  // an event of a removed stream is ignored
  EXPECT_EQ(session->frames.size(), 1u);
}

// A stream may report its window suspended before the window is first listed: before its
// own start completes, or while the next window's stream still starts. The listing says so.
TEST_F(SystemScreensTest, AWindowSuspendedBeforeItIsListedIsListedSuspended) {
  // A new session before `make` starts each case with no updates.
  for (const bool beforeStartCompletes : {true, false}) {
    SCOPED_TRACE(beforeStartCompletes ? "before its start completes" : "while the next starts");
    session = std::make_shared<RecordingSession>();
    make();
    windows->all = {window(5, "One", 900, 700), window(6, "Two")};
    screens->refresh();
    shareable->listed = {{5, 900, 700, 1}, {6, 800, 600, 1}};
    ASSERT_TRUE(shareable->answerNext());
    FakeWindowStream* first = streamMaker->made.at(0);
    // Both orders must end with window 5 in the suspended set of the update that first lists both
    // windows.
    if (beforeStartCompletes) first->deliver(StreamSuspended{});
    first->finishStart();
    if (!beforeStartCompletes) first->deliver(StreamSuspended{});
    streamMaker->made.at(1)->finishStart();
    ASSERT_EQ(session->updates.back().windows.size(), 2u);
    EXPECT_EQ(session->updates.back().suspended, std::set<uint32_t>{5});

    // A frame ends the suspension; the refresh sends an update that shows it.
    first->deliver(solidFrame(255));  // running again
    screens->refresh();
    EXPECT_EQ(session->updates.back().suspended, std::set<uint32_t>{});
  }
}

// In both cases the stream is removed; only the case whose window is still listed writes a warning
// line.
TEST_F(SystemScreensTest, AStreamStoppingIsAFailureOnlyWhileItsWindowStillExists) {
  const struct {
    bool windowStays;
    size_t warnings;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowStays);
    make();
    // `make` does not clear `lines`, and the first case must not leak into the second.
    lines.clear();
    windows->all = {window(5, "Call")};
    screens->refresh();
    startStreams();
    if (!c.windowStays) windows->all.clear();
    streamMaker->made[0]->deliver(StreamStopped{streamFailure(2)});
    EXPECT_EQ(lines.size(), c.warnings);
    EXPECT_EQ(screens->runningStreams(), 0u);
  }
}

TEST_F(SystemScreensTest, LostPermissionStopsEverythingAndTheUsersRefusalStaysUntilTheEnd) {
  windows->all = {window(5, "Call")};
  screens->refresh();
  startStreams();
  // Losing access stops the running stream once and reports no permission; regaining it reports
  // permission again.
  access->granted = false;
  screens->refresh();
  EXPECT_EQ(streamMaker->made[0]->stops, 1);
  EXPECT_FALSE(session->updates.back().permission);
  access->granted = true;
  screens->refresh();
  EXPECT_TRUE(session->updates.back().permission);

  // A stream failing with the user's refusal: no word now, no permission from then on.
  clock.advance(1s);
  // The first stream's stop finishes before a new stream is started for the window.
  streamMaker->made[0]->finishStop();
  screens->refresh();
  startStreams();
  ASSERT_EQ(screens->runningStreams(), 1u);
  lines.clear();
  logs.clear();
  // A user's refusal writes no line or log, yet later updates report no permission even though
  // `access->granted` stays true.
  streamMaker->made.back()->deliver(
      StreamStopped{std::make_exception_ptr(StreamFailure::userDeclined("no"))});
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(logs.empty());
  screens->refresh();
  EXPECT_FALSE(session->updates.back().permission);
}

TEST_F(SystemScreensTest, StopAllWaitsForEveryStreamAndSilencesLaterEvents) {
  windows->all = {window(5, "One", 900, 700), window(6, "Two")};
  screens->refresh();
  startStreams();
  ASSERT_EQ(screens->runningStreams(), 2u);
  std::vector<FakeWindowStream*> streams = streamMaker->made;
  bool done = false;
  // `done` must wait for every stream's stop, and nothing may reach the session after it.
  screens->stopAll([&] { done = true; });
  const size_t updates = session->updates.size();
  // One stop at a time: the second is asked for only once the first has finished.
  EXPECT_EQ(streams[0]->stops + streams[1]->stops, 1);
  // Each round finishes every pending stop; the second stop is asked for only after the first
  // round, so `done` turns true only after the second round.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(done);
    for (FakeWindowStream* stream : streams) stream->finishStop();
  }
  EXPECT_EQ(streams[0]->stops + streams[1]->stops, 2);
  EXPECT_TRUE(done);
  screens->refresh();
  EXPECT_EQ(session->updates.size(), updates);
}

}  // namespace
}  // namespace pellora
