/*
 * Tests parsing of stdin command lines and WatchScreenSession, run entirely against fake
 * window-system parts and a simulated clock. The fixture's `start()` builds the fakes and hands
 * them to the session, keeping pointers so tests can steer them afterwards. It then calls
 * `begin()`, and every line the session emits is checked against the protocol schema and stored as
 * JSON in `out`. Tests move time with `clock.advance`, which drives the session's refreshes and
 * timers. They feed frames and events through the fake streams and then assert on the sequence of
 * emitted lines and log text.
 */
#include "recorder/cli/watch_screen_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "recorder/cli/testing/simulated_session_clock.h"
#include "recorder/screens/testing/fake_window_system.h"
#include "tests/support/protocol_schema.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The window must be a whole number from 0 to 4294967295: 4711.0 is accepted, while 1.5, -1,
// 4294967296, a string or a bool are refused. A crop height of 360.5 comes out as 361, and
// surrounding whitespace is ignored. Lines that are not objects, or carry an unknown or non-string
// cmd, give no command at all rather than a refusal.
TEST(ScreenStdinCommandTest, LinesParseIntoRequestsRefusalsOrNothing) {
  const std::optional<ScreenStdinCommand> nothing;
  const auto bad = [](const char* reason) { return ScreenStdinCommand(BadCapture{reason}); };
  const auto request = [](std::optional<PixelRect> crop, uint32_t window, ShotTrigger trigger) {
    return ScreenStdinCommand(CaptureRequest{crop, window, trigger});
  };
  const struct {
    const char* line;
    std::optional<ScreenStdinCommand> expected;
  } cases[] = {
      {R"({"cmd":"capture","window":4711,"trigger":"manual"})",
       request(std::nullopt, 4711, ShotTrigger::manual)},
      {" \t{\"cmd\":\"capture\",\"window\":4711.0,\"trigger\":\"auto\",\"crop\":{\"x\":0,\"y\":40,"
       "\"w\":640,\"h\":360.5}}\t",
       request(PixelRect{0, 40, 640, 361}, 4711, ShotTrigger::automatic)},
      {R"({"cmd":"capture","window":4294967295,"trigger":"auto","crop":null})",
       request(std::nullopt, 4294967295u, ShotTrigger::automatic)},
      {R"({"cmd":"stop"})", ScreenStopCommand{}},
      {R"({"cmd":"capture","window":"12","trigger":"auto"})", bad("the window is not a window id")},
      {R"({"cmd":"capture","window":true,"trigger":"auto"})", bad("the window is not a window id")},
      {R"({"cmd":"capture","window":4294967296,"trigger":"auto"})",
       bad("the window is not a window id")},
      {R"({"cmd":"capture","window":-1,"trigger":"auto"})", bad("the window is not a window id")},
      {R"({"cmd":"capture","window":1.5,"trigger":"auto"})", bad("the window is not a window id")},
      {R"({"cmd":"capture","trigger":"auto"})", bad("the capture names no window")},
      {R"({"cmd":"capture","window":null,"trigger":"auto"})", bad("the capture names no window")},
      {R"({"cmd":"capture","window":12,"trigger":"later"})",
       bad("the trigger is neither auto nor manual")},
      {R"({"cmd":"capture","window":12,"trigger":1})",
       bad("the trigger is neither auto nor manual")},
      {R"({"cmd":"capture","window":12})", bad("the capture names no trigger")},
      {R"({"cmd":"capture","window":12,"trigger":"auto","crop":{"x":0,"y":0,"w":0,"h":10}})",
       bad("the crop is not a rectangle inside the window")},
      {R"({"cmd":"capture","window":12,"trigger":"auto","crop":{"x":"0","y":0,"w":5,"h":10}})",
       bad("the crop is not a rectangle inside the window")},
      {R"({"cmd":"capture","window":12,"trigger":"auto","crop":{"x":1e6,"y":0,"w":5,"h":10}})",
       bad("the crop is not a rectangle inside the window")},
      {R"({"cmd":"capture","window":12,"trigger":"auto","crop":[0,0,5,5]})",
       bad("the crop is not a rectangle inside the window")},
      // The crop is looked at first.
      {R"({"cmd":"capture","crop":{"x":-1,"y":0,"w":5,"h":5}})",
       bad("the crop is not a rectangle inside the window")},
      {"hello", nothing},
      {R"({"cmd":"pause"})", nothing},
      {R"({"cmd":7})", nothing},
      {R"(["cmd","stop"])", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each parse result must equal the expected value exactly, including the wording of a
    // refusal's reason.
    EXPECT_EQ(parseScreenStdinCommand(c.line), c.expected);
    // The schema's stdin commands are exactly the lines taken as a request or a stop.
    const bool taken = c.expected && !std::holds_alternative<BadCapture>(*c.expected);
    const std::optional<std::string> problem = testing::commandLineProblem(c.line);
    EXPECT_EQ(!problem, taken) << problem.value_or("allowed by the schema");
  }
}

// Tests set fields such as `initialWindows`, `app`, `isWayland` and `runningAppProcesses` before
// calling `start()`, then drive the session through the stored fake pointers.
class WatchScreenSessionTest : public ::testing::Test {
 protected:
  // The pointers are taken before the unique_ptrs move into ScreenSystem, so they stay usable
  // while the session owns the fakes. `appOfProcess` answers "org.example.Call" for any pid.
  // `refreshProcesses` copies the running set into `appProcesses` and counts the read, so
  // `processesOfApp` reflects only the last refresh.
  std::shared_ptr<WatchScreenSession> start(std::vector<std::string> patterns = {},
                                            std::optional<std::string> grant = std::nullopt) {
    auto list = std::make_unique<FakeSystemWindowList>();
    auto shareable = std::make_unique<FakeShareableWindows>();
    auto streams = std::make_unique<FakeWindowStreamMaker>();
    auto access = std::make_unique<FakeScreenAccess>();
    windows = list.get();
    this->shareable = shareable.get();
    streamMaker = streams.get();
    this->access = access.get();
    WatchScreenOptions options;
    options.pids = {7};
    options.outDir = dir.path() / "shots";
    options.titlePatterns = std::move(patterns);
    options.intervalMs = 250;
    options.grant = std::move(grant);
    WatchScreenEnvironment environment;
    environment.clock = &clock;
    environment.grantedStreams = granted.maker();
    environment.isWaylandSession = isWayland;
    environment.sink = {[this](std::string_view, std::string line) {
                          testing::expectProtocolLine(line);
                          out.push_back(json::parse(line));
                        },
                        [this](std::string_view text) { logs.emplace_back(text); }};
    environment.appOfProcess = [](int32_t) {
      return std::optional<std::string>("org.example.Call");
    };
    options.app = app;
    environment.refreshProcesses = [this] {
      ++processReads;
      appProcesses = runningAppProcesses;
    };
    environment.processesOfApp = [this](const std::string&) { return appProcesses; };
    // Set before `make` so that `begin()` already sees the windows.
    windows->all = initialWindows;
    session = WatchScreenSession::make(
        options,
        ScreenSystem{std::move(list), std::move(shareable), std::move(streams), std::move(access)},
        environment);
    // An empty status means the session is running; a number means it has already ended with that
    // status.
    status = session->begin();
    return session;
  }
  // Offers every listed window as shareable, then keeps answering pending queries until none is
  // left. Each answer may make new streams, and only those made since the previous answer get
  // `finishStart`, tracked by `from`.
  void startStreams() {
    shareable->listed.clear();
    for (const WindowInfo& w : windows->all)
      shareable->listed.push_back({w.id, w.width, w.height, 1});
    // Streams made before were started already (and may be gone since).
    for (size_t from = streamMaker->made.size(); shareable->answerNext();
         from = streamMaker->made.size()) {
      for (size_t i = from; i < streamMaker->made.size(); ++i) streamMaker->made[i]->finishStart();
    }
  }
  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const json& line : out) result.push_back(line["type"]);
    return result;
  }
  // A frame of `width` × `height` pixels of one colour whose content is all of it.
  static StreamFrame frame(int32_t width, int32_t height, uint8_t value, double t = 5) {
    auto buffer = PixelBuffer::create(width, height);
    std::fill(buffer->mutableData(), buffer->mutableData() + size_t(width) * height * 4, value);
    return {t, buffer, buffer->bounds()};
  }

  testing::TempDir dir{"pellora-watch-screen"};
  testing::SimulatedSessionClock clock;
  std::vector<WindowInfo> initialWindows = {{5, 7, "Call", 0, 1280, 720}};
  FakeSystemWindowList* windows = nullptr;
  FakeShareableWindows* shareable = nullptr;
  FakeWindowStreamMaker* streamMaker = nullptr;
  FakeScreenAccess* access = nullptr;
  FakeGrantedWindowStreams granted;
  bool isWayland = false;
  // --app, its processes as they run and as the last read of the processes found them.
  std::optional<std::string> app;
  std::unordered_set<int32_t> runningAppProcesses;
  std::unordered_set<int32_t> appProcesses;
  int processReads = 0;
  std::shared_ptr<WatchScreenSession> session;
  std::optional<int> status;
  std::vector<json> out;
  std::vector<std::string> logs;
};

// Nothing is sent until a stream has started. After that, a refresh with nothing changed stays
// silent, and each frame becomes a screenFrame line.
TEST_F(WatchScreenSessionTest, TargetAndStateFollowTheStreamsAndOnlyChangesAreSent) {
  start();
  EXPECT_FALSE(status);
  EXPECT_TRUE(out.empty());  // the stream is not running yet
  startStreams();
  EXPECT_EQ(types(), (std::vector<std::string>{"screenTarget", "screenWatch"}));
  EXPECT_EQ(out[0]["app"], "org.example.Call");
  EXPECT_EQ(out[0]["windows"], json::parse(R"([{"id":5,"title":"Call","w":1280,"h":720}])"));
  EXPECT_EQ(out[1]["state"], "watching");

  clock.advance(250ms);  // an unchanged refresh says nothing
  EXPECT_EQ(out.size(), 2u);
  streamMaker->made[0]->deliver(frame(256, 144, 255));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]["type"], "screenFrame");
  EXPECT_EQ(out[2]["gray"].get<std::string>().substr(0, 8), "////////");

  // A suspended stream reports minimised; the next frame first sends watching again and then the
  // frame itself.
  streamMaker->made[0]->deliver(StreamSuspended{});
  EXPECT_EQ(out.back()["state"], "minimised");
  streamMaker->made[0]->deliver(frame(256, 144, 0));
  EXPECT_EQ(out[out.size() - 2]["state"], "watching");
  EXPECT_EQ(out.back()["type"], "screenFrame");

  // The title change is noticed at the next 250 ms refresh and sent as a new screenTarget.
  windows->all[0].title = "Call 2";
  clock.advance(250ms);
  EXPECT_EQ(out.back()["type"], "screenTarget");
  EXPECT_EQ(out.back()["windows"][0]["title"], "Call 2");
}

// The app's processes are read once at start and once per refresh; delivering frames never
// triggers a read.
TEST_F(WatchScreenSessionTest, TheProcessesOfTheAppAreReadOncePerRefreshAndNeverPerFrame) {
  app = "org.example.Call";
  runningAppProcesses = {8};
  initialWindows = {{5, 8, "Call", 0, 1280, 720}};
  start();
  startStreams();
  EXPECT_EQ(processReads, 1);
  EXPECT_EQ(out.at(0)["windows"][0]["id"], 5);
  for (uint8_t value : {1, 2, 3}) streamMaker->made[0]->deliver(frame(256, 144, value));
  EXPECT_EQ(types(), (std::vector<std::string>{"screenTarget", "screenWatch", "screenFrame",
                                               "screenFrame", "screenFrame"}));
  EXPECT_EQ(processReads, 1);

  // A window of a process that joins the application is found at the next refresh.
  runningAppProcesses = {8, 9};
  windows->all.push_back({6, 9, "Call 2", 0, 1280, 720});
  clock.advance(250ms);
  EXPECT_EQ(processReads, 2);
  startStreams();
  EXPECT_EQ(out.back()["type"], "screenTarget");
  EXPECT_EQ(out.back()["windows"].size(), 2u);
}

// The suspension arrives before the start finishes, so the first state sent is minimised and
// watching never appears.
TEST_F(WatchScreenSessionTest, AWindowMinimisedBeforeTheWatchIsNeverReportedWatching) {
  start();
  shareable->listed = {{5, 1280, 720, 1}};
  ASSERT_TRUE(shareable->answerNext());
  streamMaker->made.at(0)->deliver(StreamSuspended{});  // as the stream starts
  streamMaker->made.at(0)->finishStart();
  EXPECT_EQ(types(), (std::vector<std::string>{"screenTarget", "screenWatch"}));
  EXPECT_EQ(out.at(1)["state"], "minimised");
}

// An empty list and a 200 × 100 window both give no_window. Without access, only a screenWatch
// line with permission_missing is sent and no screenTarget.
TEST_F(WatchScreenSessionTest, WithoutAWindowOrPermissionTheStateSaysSo) {
  const struct {
    std::vector<WindowInfo> windows;
    bool granted;
    std::vector<std::string> types;
    const char* state;
  } cases[] = {
      {{}, true, {"screenTarget", "screenWatch"}, "no_window"},
      {{{5, 7, "Call", 0, 200, 100}}, true, {"screenTarget", "screenWatch"}, "no_window"},
      {{{5, 7, "Call", 0, 1280, 720}}, false, {"screenWatch"}, "permission_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    out.clear();
    initialWindows = c.windows;
    start();
    // Access is set after `start()`, so its effect shows at the 250 ms refresh that follows.
    access->granted = c.granted;
    clock.advance(250ms);
    EXPECT_EQ(types(), c.types);
    EXPECT_EQ(out.back()["state"], c.state);
    // Ends the session so that the next case starts fresh.
    session->end(0);
  }
}

// The window is listed at 1280 × 720 but its frames are 2560 × 1440, so a crop of 640 × 360 is
// scaled by two and the screenshot is 1280 × 720. The screenshot takes `t` from the frame and gets
// the first numbered path in the shots folder.
TEST_F(WatchScreenSessionTest, ScreenshotsMapCropsIntoBufferPixelsAndRefuseWhatTheyCannotServe) {
  start();
  startStreams();
  // The window is reported at 1280 × 720; its frames come at twice that.
  streamMaker->made[0]->deliver(frame(2560, 1440, 128, 42.5));
  session->handleLine(
      R"({"cmd":"capture","window":5,"trigger":"auto","crop":{"x":0,"y":0,"w":640,"h":360}})");
  ASSERT_EQ(out.back()["type"], "screenshot");
  EXPECT_EQ(out.back()["width"], 1280);
  EXPECT_EQ(out.back()["height"], 720);
  EXPECT_EQ(out.back()["t"], 42.5);
  EXPECT_EQ(out.back()["trigger"], "auto");
  EXPECT_EQ(out.back()["path"], (dir.path() / "shots" / "0001.jpg").string());

  // Each refusal becomes a screen_capture_failed warning, not a screenshot.
  const struct {
    const char* line;
    const char* message;
  } refusals[] = {
      {R"({"cmd":"capture","window":6,"trigger":"auto"})",
       "No screenshot: that window is not watched."},
      {R"({"cmd":"capture","window":5,"trigger":"auto","crop":{"x":0,"y":800,"w":10,"h":10}})",
       "No screenshot: the crop is outside the window."},
      {R"({"cmd":"capture","window":5,"trigger":"auto","crop":{"x":999999,"y":0,"w":999999,"h":10}})",
       "No screenshot: the crop is outside the window."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    session->handleLine(refusal.line);
    EXPECT_EQ(out.back()["type"], "warning");
    EXPECT_EQ(out.back()["code"], "screen_capture_failed");
    EXPECT_EQ(out.back()["message"], refusal.message);
  }
}

// An unparsable line is only logged. After a stop and `end(0)`, frames and captures produce no
// more output, and `finishedWith` stays empty until the stream finishes stopping. Then it reports
// 0, logs a one-line summary and leaves no timers running.
TEST_F(WatchScreenSessionTest, TheEndLogsOnceStopsTheStreamsAndIgnoresLaterInput) {
  start();
  startStreams();
  streamMaker->made[0]->deliver(frame(128, 72, 9));
  session->handleLine("hello");
  EXPECT_EQ(logs, std::vector<std::string>{"watch-screen: ignored stdin line"});
  const size_t lines = out.size();
  session->handleLine(R"({"cmd":"stop"})");
  session->end(0);
  EXPECT_FALSE(session->finishedWith());
  streamMaker->made[0]->deliver(frame(128, 72, 9));
  session->handleLine(R"({"cmd":"capture","window":5,"trigger":"auto"})");
  EXPECT_EQ(out.size(), lines);
  streamMaker->made[0]->finishStop();
  EXPECT_EQ(session->finishedWith(), 0);
  EXPECT_EQ(logs.back(), "watch-screen: 1 frames, 0 screenshots");
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(clock.activeTimers(), 0u);
}

// The granted stream is made with the grant token. A fresh token is printed at once as
// screenGrant. The window joins the target at its first frame, using id 4294967295 and the frame's
// size.
TEST_F(WatchScreenSessionTest, AGrantedWindowIsWatchedBesideTheSelectedOnes) {
  start({}, "grant-1");
  startStreams();
  ASSERT_EQ(granted.made.size(), 1u);
  EXPECT_EQ(granted.made[0]->token, "grant-1");
  GrantedWindowEvents& events = granted.made[0]->events;
  events.token("grant-2");  // printed at once: the first one is spent
  EXPECT_EQ(out.back(), json::parse(R"({"v":1,"type":"screenGrant","t":1000,"token":"grant-2"})"))
      << out.back();

  events.started("Notes");
  events.event(frame(300, 200, 255, 5));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2]["windows"],
            json::parse(R"([{"id":5,"title":"Call","w":1280,"h":720},
      {"id":4294967295,"title":"Notes","w":300,"h":200}])"));
  EXPECT_EQ(out.back()["type"], "screenFrame");
  EXPECT_EQ(out.back()["window"], 4294967295u);
  const size_t lines = out.size();
  // Only 0.1 s after the last frame, within the 250 ms interval, so no screenFrame is sent; the
  // one at 5.25 is sent.
  events.event(frame(300, 200, 255, 5.1));  // within the interval
  EXPECT_EQ(out.size(), lines);
  events.event(frame(300, 200, 255, 5.25));
  EXPECT_EQ(out.back()["type"], "screenFrame");

  session->handleLine(R"({"cmd":"capture","window":4294967295,"trigger":"manual"})");
  ASSERT_EQ(out.back()["type"], "screenshot");
  EXPECT_EQ(out.back()["width"], 300);
  EXPECT_EQ(out.back()["height"], 200);

  // The window went away: the failure path of any window, then a retry with the newest grant.
  events.event(StreamStopped{std::make_exception_ptr(std::runtime_error("gone"))});
  EXPECT_EQ(out[out.size() - 2]["code"], "screen_stream_failed");
  EXPECT_EQ(out.back()["windows"].size(), 1u);
  EXPECT_EQ(logs.back(), "watch-screen: a stream failed: gone");
  clock.advance(250ms);
  EXPECT_FALSE(granted.made[0]->alive);
  EXPECT_EQ(granted.made.size(), 1u);  // backing off
  clock.advance(2s);
  ASSERT_EQ(granted.made.size(), 2u);
  EXPECT_EQ(granted.made[1]->token, "grant-2");
  session->end(0);
  EXPECT_FALSE(granted.made[1]->alive);
}

TEST_F(WatchScreenSessionTest, AGrantedWindowStartingIsListedAtItsFirstFrameNeverAsMissing) {
  // Finds the newest line of the given type, or null JSON if there is none.
  const auto last = [this](const char* type) {
    const auto line =
        std::find_if(out.rbegin(), out.rend(), [type](const json& l) { return l["type"] == type; });
    return line == out.rend() ? json() : *line;
  };
  // Collects the window ids listed in a screenTarget line, in order.
  const auto ids = [](const json& target) {
    std::vector<uint32_t> result;
    for (const json& window : target["windows"]) result.push_back(window["id"]);
    return result;
  };
  // While the granted window is starting it is never reported missing. Alone, only screenGrant is
  // sent before its first frame; beside an X11 window, the first target lists just that window and
  // a later one adds Notes.
  const struct {
    const char* what;
    std::vector<WindowInfo> windows;
    std::vector<std::string> typesBeforeTheFrame;  // X11 windows are listed at once
    std::vector<uint32_t> firstTarget;
    const char* stateAfterAFailure;
  } cases[] = {
      {"the granted window alone", {}, {"screenGrant"}, {kGrantedWindowID}, "no_window"},
      {"beside an X11 window",
       {{5, 7, "Call", 0, 1280, 720}},
       {"screenTarget", "screenWatch", "screenGrant"},
       {5},
       "watching"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out.clear();
    granted.made.clear();
    initialWindows = c.windows;
    start({}, "grant-1");
    startStreams();
    ASSERT_EQ(granted.made.size(), 1u);
    GrantedWindowEvents& events = granted.made[0]->events;
    clock.advance(20ms);
    events.token("grant-2");
    events.started("Notes");
    clock.advance(80ms);
    EXPECT_EQ(types(), c.typesBeforeTheFrame);
    events.event(frame(300, 200, 255, clock.uptimeSeconds()));
    const auto first = std::find_if(
        out.begin(), out.end(), [](const json& line) { return line["type"] == "screenTarget"; });
    ASSERT_NE(first, out.end());
    EXPECT_EQ(ids(*first), c.firstTarget);
    EXPECT_EQ(last("screenTarget")["windows"].back()["title"], "Notes");
    EXPECT_EQ(last("screenWatch")["state"], "watching");
    for (const json& line : out) EXPECT_NE(line.value("state", ""), "no_window") << line;
    const size_t lines = out.size();
    // Once the first start has been seen, passing the hold bound adds nothing.
    clock.advance(kGrantedFirstStartHold);
    EXPECT_EQ(out.size(), lines);  // the bound passed with nothing left to say

    // A later failure is told at once: only the first start is waited for.
    events.event(StreamStopped{std::make_exception_ptr(std::runtime_error("gone"))});
    EXPECT_EQ(ids(last("screenTarget")).size(), c.windows.size());
    EXPECT_EQ(last("screenWatch")["state"], c.stateAfterAFailure);
    session->end(0);
  }
}

// With no answer from the grant, nothing is sent until `kGrantedFirstStartHold` has passed in
// full; then an empty target and no_window appear. The granted stream stays alive.
TEST_F(WatchScreenSessionTest, AGrantWithNoAnswerIsNoWindowAtTheBound) {
  initialWindows = {};
  start({}, "grant-1");
  startStreams();
  ASSERT_EQ(granted.made.size(), 1u);
  clock.advance(kGrantedFirstStartHold - 1ms);
  EXPECT_TRUE(out.empty());
  clock.advance(1ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"screenTarget", "screenWatch"}));
  EXPECT_EQ(out[0]["windows"], json::array());
  EXPECT_EQ(out[1]["state"], "no_window");
  EXPECT_DOUBLE_EQ(out[1]["t"].get<double>(), 1002.0);
  EXPECT_TRUE(granted.made[0]->alive);  // the desktop's dialog may still be answered
}

// A refused grant is never asked again, even over 10 s, and its stream is stopped. Another window
// keeps the state watching; without one the state is permission_missing.
TEST_F(WatchScreenSessionTest, ARefusedGrantLeavesTheOtherWindowsAndAloneIsPermissionMissing) {
  const struct {
    std::vector<WindowInfo> windows;
    const char* state;
  } cases[] = {
      {{{5, 7, "Call", 0, 1280, 720}}, "watching"},
      {{}, "permission_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    out.clear();
    granted.made.clear();
    initialWindows = c.windows;
    start({}, "grant-1");
    startStreams();
    ASSERT_EQ(granted.made.size(), 1u);
    granted.made[0]->events.refused();
    clock.advance(10s);
    EXPECT_EQ(out.back()["state"], c.state);
    EXPECT_EQ(granted.made.size(), 1u);  // never asked again
    EXPECT_FALSE(granted.made[0]->alive);
    session->end(0);
  }
}

// The hint is logged exactly once within a second, and only on Wayland with no X11 windows and no
// grant. Even an X11 window too small to watch suppresses it.
TEST_F(WatchScreenSessionTest, OnWaylandAProgramWithoutX11WindowsIsNamedOnceWithoutAGrant) {
  const std::string hint =
      "watch-screen: this program draws on Wayland; pass a grant from pick-and-capture "
      "--keep-grant";
  const struct {
    bool wayland;
    std::vector<WindowInfo> windows;
    std::optional<std::string> grant;
    size_t hints;
  } cases[] = {
      {true, {}, std::nullopt, 1},
      {false, {}, std::nullopt, 0},
      {true, {}, "grant-1", 0},
      {true, {{5, 7, "Call", 0, 200, 100}}, std::nullopt, 0},  // too small, but X11
  };
  for (const auto& c : cases) {
    logs.clear();
    isWayland = c.wayland;
    initialWindows = c.windows;
    start({}, c.grant);
    clock.advance(1s);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), hint), long(c.hints));
    session->end(0);
  }
}

// A file where the shots folder should be ends `begin()` with status 6 and a single file_io_failed
// warning whose message starts with the path.
TEST_F(WatchScreenSessionTest, AScreensPathThatIsAFileEndsTheCommandWithStatusSix) {
  std::ofstream(dir.path() / "shots") << "a file";
  start();
  EXPECT_EQ(status, 6);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["code"], "file_io_failed");
  EXPECT_EQ(out[0]["message"].get<std::string>().rfind(
                "Couldn't write the recording: " + (dir.path() / "shots").string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace pellora
