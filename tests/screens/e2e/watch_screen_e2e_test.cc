// watch-screen end to end: the built pellora-recorder watching windows of the project's X test
// client on the test desktop (Xvfb + openbox from scripts/test-env), and on private servers
// for the GetImage fallback and a server that dies.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/screens/decoded_jpeg.h"
#include "tests/screens/e2e/x_desktop.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace pellora::testing {
namespace {

using nlohmann::json;

// A pixel matches when each channel lies within 12 of the expected value, leaving room for JPEG
// loss; e.g. a decoded 246,4,3 passes against 255,0,0, while a red of 240 fails (difference 15).
bool near(const std::array<int, 3>& pixel, const std::array<int, 3>& expected) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(pixel[i] - expected[i]) > 12) return false;
  }
  return true;
}

bool isType(const json& line, const char* type) { return line.value("type", "") == type; }

// True only for a frame whose gray bytes number exactly 9216 and all equal `value`, so a uniform
// thumbnail of another size still fails.
bool allGray(const json& frame, uint8_t value) {
  const std::vector<uint8_t> bytes = grayBytes(frame);
  return bytes.size() == 9216 &&
         std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == value; });
}

// Builds one window entry of a screenTarget line with the four keys the tests compare whole.
json target(uint32_t id, const std::string& title, int w, int h) {
  return {{"id", id}, {"title", title}, {"w", w}, {"h", h}};
}

class WatchScreenE2E : public ::testing::Test {
 protected:
  // Every test in this fixture needs the test desktop's X server, so each one is skipped without
  // DISPLAY.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "run under scripts/test-env";
  }
  // These are the shared watch-screen arguments: the client's pid, a "shots" folder inside the
  // temp dir, and a 250 ms interval that the frame-spacing check relies on. Any `extra` options go
  // last.
  std::vector<std::string> arguments(pid_t pid, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"watch-screen", "--pid",           std::to_string(pid),
                                     "--out-dir",    dir.file("shots"), "--interval-ms",
                                     "250"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir dir{"pellora-screens"};
};

TEST_F(WatchScreenE2E, OneWindowIsTargetedThenWatchedAndItsThumbnailsFollowItsColour) {
  XTestClient client;
  const uint32_t id = client.open("Solo", 800, 600, "ffffff");
  Watch watch(arguments(client.pid()));

  // Nothing is said before the stream runs; then the target with its pixel size, then the state.
  const auto first = watch.await([](const json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(isType(*first, "screenTarget")) << *first;
  EXPECT_EQ((*first)["windows"], json::array({target(id, "Solo", 800, 600)}));
  const auto second = watch.await([](const json&) { return true; });
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["type"], "screenWatch");
  EXPECT_EQ((*second)["state"], "watching");

  // Each colour is painted in turn and paired with the gray level its thumbnail must show; white
  // is 255.
  const struct {
    const char* color;
    uint8_t gray;
  } colours[] = {{"ffffff", 255}, {"ff0000", 54}, {"00ff00", 182}, {"0000ff", 18}};
  for (const auto& c : colours) {
    SCOPED_TRACE(c.color);
    client.send("paint", id, c.color);
    // Waits for a frame of this window whose thumbnail is uniformly that gray, passing over frames
    // that still show the previous colour.
    EXPECT_TRUE(watch.await([&](const json& j) {
      return isType(j, "screenFrame") && j["window"] == id && allGray(j, c.gray);
    }));
  }
  EXPECT_EQ(watch.stop(), 0);

  // After the stop, the frame timestamps are collected. Consecutive ones must differ by at least
  // 0.245, just under the 250 ms interval, so no two frames come closer than the interval allows.
  std::vector<double> times;
  for (const json& line : watch.lines()) {
    if (isType(line, "screenFrame")) times.push_back(line["t"].get<double>());
  }
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.245);
  // The stderr summary must count exactly the frames seen on stdout, and no screenshots, since
  // none were asked for here.
  EXPECT_NE(watch.process().stderrText().find("watch-screen: " + std::to_string(times.size()) +
                                              " frames, 0 screenshots"),
            std::string::npos);
}

TEST_F(WatchScreenE2E, CaptureRequestsWriteCroppedShotsOrSayWhyNot) {
  // Under umask 022 a plainly created file would get 0644 and a folder 0755, so the 0600 and 0700
  // checks below show that the recorder sets those modes itself.
  const pellora::testing::ScopedUmask umask(022);
  XTestClient client;
  const uint32_t id = client.open("Shots", 640, 360, "ff0000");
  client.send("paint", id, "ff0000 0000ff");
  Watch watch(arguments(client.pid()));
  // Waits for a thumbnail whose byte 127 is blue's gray 18, so shots are asked for only once the
  // split paint has reached the frames.
  ASSERT_TRUE(watch.await([&](const json& j) {
    return isType(j, "screenFrame") && grayBytes(j).size() == 9216 && grayBytes(j)[127] == 18;
  }));

  const std::string window = std::to_string(id);
  // There are three shots. The first is uncropped at the full 640 by 360. The second is the right
  // half (x 320, w 320), blue at both edges. The third is a 40-wide crop from x 300 to 340 that
  // straddles the colour seam at 320, so it is red at the left and blue at the right; its height
  // of 20.4 comes out as 20.
  const struct {
    std::string crop;
    int width, height;
    std::array<int, 3> left, right;
  } shots[] = {
      {"", 640, 360, {255, 0, 0}, {0, 0, 255}},
      {R"(,"crop":{"x":320,"y":0,"w":320,"h":360})", 320, 360, {0, 0, 255}, {0, 0, 255}},
      {R"(,"crop":{"x":300,"y":10,"w":40,"h":20.4})", 40, 20, {255, 0, 0}, {0, 0, 255}},
  };
  int number = 0;
  for (const auto& shot : shots) {
    SCOPED_TRACE(shot.crop);
    watch.send(R"({"cmd":"capture","window":)" + window + R"(,"trigger":"manual")" + shot.crop +
               "}");
    const auto line = watch.awaitType("screenshot");
    ASSERT_TRUE(line);
    char name[16];
    // Shots are named by four-digit request order from 0001, so the third request writes 0003.jpg.
    std::snprintf(name, sizeof name, "%04d.jpg", ++number);
    EXPECT_EQ((*line)["path"], dir.file("shots") + "/" + name);
    EXPECT_EQ((*line)["width"], shot.width);
    EXPECT_EQ((*line)["height"], shot.height);
    EXPECT_EQ((*line)["trigger"], "manual");
    // The reported byte count must equal the size of the file on disk.
    EXPECT_EQ((*line)["bytes"], std::filesystem::file_size((*line)["path"].get<std::string>()));
    const DecodedJpeg jpeg = decodeJpeg((*line)["path"].get<std::string>());
    EXPECT_EQ(jpeg.width, shot.width);
    EXPECT_EQ(jpeg.height, shot.height);
    // No APP1 to APP15 segment may come before the scan, so the JPEG carries no Exif, ICC or XMP
    // metadata.
    EXPECT_FALSE(jpeg.hasAppSegments());
    // Samples two pixels in from the left and right edges at mid height, one on each side of the
    // crop.
    EXPECT_TRUE(near(jpeg.at(2, shot.height / 2), shot.left));
    EXPECT_TRUE(near(jpeg.at(shot.width - 3, shot.height / 2), shot.right));
    EXPECT_EQ(pellora::testing::modeOf((*line)["path"].get<std::string>()), 0600);
  }
  EXPECT_EQ(pellora::testing::modeOf(dir.file("shots")), 0700);

  // Each refused capture yields one warning with its own message. The cases are: an id given as a
  // string, no window, an unknown trigger, no trigger, a zero-width crop, an unwatched id 12, and
  // a crop at y 5000 on the real window. The zero-width case names no window yet is refused for
  // its crop.
  const struct {
    std::string line;
    std::string message;
  } refusals[] = {
      {R"({"cmd":"capture","window":"12","trigger":"auto"})", "the window is not a window id"},
      {R"({"cmd":"capture","trigger":"auto"})", "the capture names no window"},
      {R"({"cmd":"capture","window":12,"trigger":"later"})",
       "the trigger is neither auto nor manual"},
      {R"({"cmd":"capture","window":12})", "the capture names no trigger"},
      {R"({"cmd":"capture","trigger":"auto","crop":{"x":0,"y":0,"w":0,"h":10}})",
       "the crop is not a rectangle inside the window"},
      {R"({"cmd":"capture","window":12,"trigger":"auto"})", "that window is not watched"},
      {R"({"cmd":"capture","window":)" + window +
           R"(,"trigger":"auto","crop":{"x":0,"y":5000,"w":10,"h":10}})",
       "the crop is outside the window"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    watch.send(refusal.line);
    const auto warning = watch.awaitType("warning");
    ASSERT_TRUE(warning);
    EXPECT_EQ((*warning)["code"], "screen_capture_failed");
    EXPECT_EQ((*warning)["message"], "No screenshot: " + refusal.message + ".");
  }
  // These three lines must produce no warning. They are text that is not JSON, a command the watch
  // does not take, and an overlong line; each is instead logged as ignored on stderr.
  watch.send("hello");
  watch.send(R"({"cmd":"pause"})");
  // Over the 1 MiB line limit: not a command, whatever it starts with.
  std::string overlong = R"({"cmd":"stop"})";
  // Appends 1 << 20 = 1,048,576 spaces, so the line exceeds 1 MiB even though it starts as a
  // complete stop command.
  watch.send(overlong.append(1 << 20, ' '));
  EXPECT_EQ(watch.stop(), 0);
  size_t warnings = 0;
  for (const json& line : watch.lines()) warnings += isType(line, "warning");
  // Only the refusals above may have warned.
  EXPECT_EQ(warnings, std::size(refusals));
  const std::string err = watch.process().stderrText();
  size_t ignored = 0;
  // The search resumes one past each hit, so each message is counted once.
  for (size_t at = 0;
       (at = err.find("watch-screen: ignored stdin line\n", at)) != std::string::npos; ++at) {
    ++ignored;
  }
  // Three ignored lines: "hello", the pause command and the overlong line.
  EXPECT_EQ(ignored, 3u) << err;
}

TEST_F(WatchScreenE2E, AFullScreensFolderRefusesEveryShotAndAFileInItsPlaceEndsTheCommand) {
  XTestClient client;
  const uint32_t id = client.open("Full", 640, 360, "ffffff");
  // With 9999.jpg already in the folder, the capture is refused with the no-free-name warning,
  // while the watch itself keeps going and exits 0.
  std::filesystem::create_directories(dir.file("shots"));
  std::ofstream(dir.file("shots") + "/9999.jpg") << "taken";
  {
    Watch watch(arguments(client.pid()));
    ASSERT_TRUE(watch.awaitType("screenFrame"));
    watch.send(R"({"cmd":"capture","window":)" + std::to_string(id) + R"(,"trigger":"auto"})");
    const auto warning = watch.awaitType("warning");
    ASSERT_TRUE(warning);
    EXPECT_EQ((*warning)["message"], "No screenshot: the screens folder has no free name left.");
    EXPECT_EQ(watch.stop(), 0);
  }

  // A plain file stands where the out-dir should be. The command must end with status 6 and a
  // single file_io_failed line whose message starts with that path and a colon and ends with a
  // period.
  std::ofstream(dir.file("file")) << "not a folder";
  const ProcessResult result =
      runProcess({PELLORA_RECORDER_PATH, "watch-screen", "--pid", std::to_string(client.pid()),
                  "--out-dir", dir.file("file")},
                 {}, 20s);
  EXPECT_EQ(result.status, 6);
  ASSERT_EQ(result.lines.size(), 1u) << result.out;
  const json error = json::parse(result.lines[0]);
  EXPECT_EQ(error["code"], "file_io_failed");
  const std::string message = error["message"];
  const std::string prefix = "Couldn't write the recording: " + dir.file("file") + ": ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_EQ(message.back(), '.');
}

TEST_F(WatchScreenE2E, MinimisedWindowHasNoFrameUntilRestoredAndClosingIsNoFailure) {
  XTestClient client;
  const uint32_t id = client.open("Mini", 800, 600, "00ff00");
  Watch watch(arguments(client.pid()));
  ASSERT_TRUE(watch.awaitType("screenFrame"));

  // Minimising must switch the state to minimised, and a capture is then refused because the
  // window has no current frame.
  client.send("minimise", id);
  const auto minimised = watch.awaitType("screenWatch");
  ASSERT_TRUE(minimised);
  EXPECT_EQ((*minimised)["state"], "minimised");
  watch.send(R"({"cmd":"capture","window":)" + std::to_string(id) + R"(,"trigger":"auto"})");
  const auto warning = watch.awaitType("warning");
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["message"], "No screenshot: that window has no current frame.");

  // Restoring returns to watching, and frames resume showing the window's green as gray 182.
  client.send("restore", id);
  const auto watching = watch.awaitType("screenWatch");
  ASSERT_TRUE(watching);
  EXPECT_EQ((*watching)["state"], "watching");
  const auto frame = watch.awaitType("screenFrame");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(allGray(*frame, 182));

  // Closing the window empties the target list and sets no_window. This must not count as a stream
  // failure on stdout or stderr.
  client.send("close", id);
  const auto gone = watch.awaitType("screenTarget");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["windows"], json::array());
  const auto noWindow = watch.awaitType("screenWatch");
  ASSERT_TRUE(noWindow);
  EXPECT_EQ((*noWindow)["state"], "no_window");
  EXPECT_EQ(watch.stop(), 0);
  for (const json& line : watch.lines()) {
    EXPECT_FALSE(isType(line, "warning") && line["code"] == "screen_stream_failed") << line;
  }
  EXPECT_EQ(watch.process().stderrText().find("a stream failed"), std::string::npos);
}

TEST_F(WatchScreenE2E, AWindowMinimisedBeforeTheWatchIsMinimisedFromItsFirstState) {
  XTestClient client;
  const uint32_t id = client.open("Early", 800, 600, "00ff00");
  client.send("minimise", id);
  {
    // Until the window manager has iconified it.
    Watch first(arguments(client.pid()));
    // The first watch only waits for the minimised state, proving the window manager has iconified
    // the window before the second watch starts.
    ASSERT_TRUE(first.await(
        [](const json& j) { return isType(j, "screenWatch") && j["state"] == "minimised"; }));
    EXPECT_EQ(first.stop(), 0);
  }
  Watch watch(arguments(client.pid()));
  const auto state = watch.awaitType("screenWatch");
  ASSERT_TRUE(state);
  // The second watch's first state line must already say minimised.
  EXPECT_EQ((*state)["state"], "minimised");
  EXPECT_EQ(watch.stop(), 0);
}

TEST_F(WatchScreenE2E, AWindowAppearingLaterIsPickedUpAtTheNextRefresh) {
  XTestClient client;
  // The client has no window yet, so the watch must begin with an empty target list and the
  // no_window state.
  Watch watch(arguments(client.pid()));
  const auto empty = watch.awaitType("screenTarget");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["windows"], json::array());
  const auto state = watch.awaitType("screenWatch");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "no_window");

  // A window opened after the start must appear in a later screenTarget with its size, followed by
  // the watching state.
  const uint32_t id = client.open("Late", 700, 500, "ffffff");
  const auto later = watch.awaitType("screenTarget");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["windows"], json::array({target(id, "Late", 700, 500)}));
  const auto watching = watch.awaitType("screenWatch");
  ASSERT_TRUE(watching);
  EXPECT_EQ((*watching)["state"], "watching");
  EXPECT_EQ(watch.stop(), 0);
}

TEST_F(WatchScreenE2E, TheTwoLargestQualifyingWindowsAreWatchedAndFollowTitleAndSize) {
  XTestClient client;
  const uint32_t a = client.open("Alpha", 1000, 700, "ffffff");
  const uint32_t b = client.open("Beta", 900, 600, "ff0000");
  const uint32_t c = client.open("Gamma", 600, 400, "0000ff");
  client.open("Tiny", 300, 200, "00ff00");

  // With no filter, Alpha and Beta are listed, largest first. Excluding ^Al gives Beta and Gamma.
  // The patterns "mm" and "Tiny" list only Gamma. Lower-case "alpha" answers tab_not_in_front,
  // while a pattern matching only Tiny answers no_window.
  const struct {
    std::vector<std::string> options;
    json windows;
    const char* state;
  } cases[] = {
      {{}, {target(a, "Alpha", 1000, 700), target(b, "Beta", 900, 600)}, "watching"},
      {{"--exclude-title-pattern", "^Al"},
       {target(b, "Beta", 900, 600), target(c, "Gamma", 600, 400)},
       "watching"},
      {{"--title-pattern", "mm", "--title-pattern", "Tiny"},
       {target(c, "Gamma", 600, 400)},
       "watching"},
      {{"--title-pattern", "alpha"}, json::array(), "tab_not_in_front"},
      {{"--title-pattern", "Tiny"}, json::array(), "no_window"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.windows.dump());
    // A fresh watch runs for each case, with that case's options appended.
    Watch watch(arguments(client.pid(), testCase.options));
    // A refresh between two stream starts may report the first window alone.
    EXPECT_TRUE(watch.await([&](const json& j) {
      return isType(j, "screenTarget") && j["windows"] == testCase.windows;
    }));
    EXPECT_TRUE(watch.await(
        [&](const json& j) { return isType(j, "screenWatch") && j["state"] == testCase.state; }));
    EXPECT_EQ(watch.stop(), 0);
  }

  Watch watch(arguments(client.pid()));
  ASSERT_TRUE(watch.await(
      [&](const json& j) { return isType(j, "screenTarget") && j["windows"].size() == 2; }));
  // Renaming Beta must bring a new screenTarget with the new title and the order unchanged.
  client.send("title", b, "Beta renamed");
  const auto renamed = watch.awaitType("screenTarget");
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["windows"],
            json::array({target(a, "Alpha", 1000, 700), target(b, "Beta renamed", 900, 600)}));
  // Resizing Alpha to 1100 by 750 must be reported in the same way.
  client.send("resize", a, "1100 750");
  const auto resized = watch.awaitType("screenTarget");
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)["windows"],
            json::array({target(a, "Alpha", 1100, 750), target(b, "Beta renamed", 900, 600)}));
  // A change after the resize: its frame has the new size.
  client.send("paint", a, "ff0000");
  ASSERT_TRUE(watch.await([&](const json& j) {
    return isType(j, "screenFrame") && j["window"] == a && allGray(j, 54);
  }));
  // The capture after that frame must have the new size, 1100 by 750.
  watch.send(R"({"cmd":"capture","window":)" + std::to_string(a) + R"(,"trigger":"auto"})");
  const auto shot = watch.awaitType("screenshot");
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["width"], 1100);
  EXPECT_EQ((*shot)["height"], 750);
  EXPECT_EQ(watch.stop(), 0);
}

TEST(WatchScreenPrivateServerE2E, WithoutSharedMemoryFramesComeThroughGetImage) {
  // The server runs with MIT-SHM disabled, yet frames must still arrive, the red window giving
  // gray 54.
  PrivateXServer server({"-extension", "MIT-SHM"});
  XTestClient client(server.display());
  client.open("Plain", 640, 400, "ff0000");
  TempDir dir("pellora-screens");
  Watch watch({"watch-screen", "--pid", std::to_string(client.pid()), "--out-dir",
               dir.file("shots"), "--interval-ms", "250"},
              server.display());
  const auto frame = watch.awaitType("screenFrame");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(allGray(*frame, 54));
  EXPECT_EQ(watch.stop(), 0);
}

// Without a window manager the list is the root's mapped children, and nothing stops a client
// from mapping an InputOnly window there, which has no pixels to redirect.
TEST(WatchScreenPrivateServerE2E, AWindowThatCannotBeCapturedIsRetriedWithOneWarning) {
  PrivateXServer server;
  XTestClient client(server.display());
  // This InputOnly window is larger than Plain, yet it must never appear in any target list.
  const uint32_t blind = client.inputonly("Blind", 1000, 700);
  const uint32_t plain = client.open("Plain", 800, 600, "ffffff");
  TempDir dir("pellora-screens");
  Watch watch({"watch-screen", "--pid", std::to_string(client.pid()), "--out-dir",
               dir.file("shots"), "--interval-ms", "250"},
              server.display());
  // The first failure is announced once on stdout as screen_stream_failed.
  const auto warning = watch.awaitType("warning");
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["code"], "screen_stream_failed");
  EXPECT_EQ((*warning)["message"], "Not watching a window: the window could not be captured.");
  // The watch goes on with the other window meanwhile.
  const auto watching = watch.await(
      [](const json& j) { return isType(j, "screenWatch") && j["state"] == "watching"; });
  ASSERT_TRUE(watching);

  // The second attempt comes 2 s after the first and fails quietly.
  const auto failures = [&] {
    const std::string err = watch.process().stderrText();
    size_t count = 0;
    for (size_t at = 0; (at = err.find("watch-screen: a stream failed: ", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (failures() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // Exactly two failures are logged, the retry being recorded only on stderr, while stdout keeps
  // its single warning.
  EXPECT_EQ(failures(), 2u) << watch.process().stderrText();
  EXPECT_EQ(watch.stop(), 0);
  size_t warnings = 0;
  bool plainWatched = false;
  for (const json& line : watch.lines()) {
    warnings += isType(line, "warning");
    if (isType(line, "screenTarget")) {
      for (const json& window : line["windows"]) {
        EXPECT_NE(window["id"], blind);
        plainWatched = plainWatched || window["id"] == plain;
      }
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(plainWatched);
}

TEST(WatchScreenPrivateServerE2E, TheServerGoingAwayEndsTheWatchWithAnError) {
  auto server = std::make_unique<PrivateXServer>();
  XTestClient client(server->display());
  client.open("Doomed", 640, 400, "ffffff");
  TempDir dir("pellora-screens");
  Watch watch({"watch-screen", "--pid", std::to_string(client.pid()), "--out-dir",
               dir.file("shots"), "--interval-ms", "250"},
              server->display());
  ASSERT_TRUE(watch.awaitType("screenFrame"));
  // Killing the server after a first frame must end the watch with a capture_failed error line and
  // exit status 5 within 10 s.
  server->kill();
  const auto error = watch.awaitType("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "capture_failed");
  EXPECT_EQ(watch.process().wait(10s), 5);
}

}  // namespace
}  // namespace pellora::testing
