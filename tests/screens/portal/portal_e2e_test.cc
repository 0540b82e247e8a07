// pick-and-capture and watch-screen --grant through the desktop's ScreenCast portal, on each
// Wayland desktop whose portal shares windows (scripts/test-env --wayland: headless GNOME;
// --kde: headless KDE Plasma). The window is a Wayland-native GTK window of one colour, so X11
// cannot see it; the person's part in the portal's dialog is played with the pointer (the
// session helpers know where each desktop puts the dialog's parts). One test window at a time
// keeps the dialog's layout fixed.
#include "tests/screens/portal/portal_e2e.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/common/glib_ptr.h"
#include "recorder/screens/portal/portal_video.h"
#include "recorder/screens/portal/screen_cast.h"
#include "tests/screens/decoded_jpeg.h"

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

// One cast with a restore token, run on this process's main loop until its first picture (or
// its end, or 20 s): what a watch of a granted window starts with.
struct Restored {
  std::optional<std::string> newToken;
  std::shared_ptr<const PixelBuffer> picture;
  std::string failure;
};

Restored restore(const std::string& token) {
  Restored restored;
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  std::unique_ptr<portal::PortalVideo> video;
  portal::CastRequest request;
  request.restoreToken = token;
  // No person answers here: a dialog would leave Start unanswered until this runs out.
  request.answerTimeout = 15s;
  portal::ScreenCast cast(
      request,
      [&](portal::CastGrant grant) {
        restored.newToken = grant.restoreToken;
        try {
          video = std::make_unique<portal::PortalVideo>(
              std::move(grant.remote), grant.stream.node,
              portal::PortalVideo::Callbacks{[&](std::shared_ptr<const PixelBuffer> frame) {
                                               if (!restored.picture)
                                                 restored.picture = std::move(frame);
                                               g_main_loop_quit(loop.get());
                                             },
                                             nullptr,
                                             [&](std::string description) {
                                               restored.failure = description;
                                               g_main_loop_quit(loop.get());
                                             }});
        } catch (const std::exception& error) {
          restored.failure = error.what();
          g_main_loop_quit(loop.get());
        }
      },
      [&](portal::CastEnded end) {
        restored.failure = end.description;
        g_main_loop_quit(loop.get());
      });
  GSourcePtr limit(g_timeout_source_new_seconds(20));
  g_source_set_callback(
      limit.get(),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get(), nullptr);
  g_source_attach(limit.get(), nullptr);
  g_main_loop_run(loop.get());
  video.reset();
  cast.close();
  return restored;
}

// Every pixel of the image is within a JPEG's error of the colour.
void expectColour(const DecodedJpeg& image, int r, int g, int b) {
  int wrong = 0;
  for (size_t at = 0; at + 2 < image.rgb.size(); at += 3) {
    if (std::abs(image.rgb[at] - r) > 12 || std::abs(image.rgb[at + 1] - g) > 12 ||
        std::abs(image.rgb[at + 2] - b) > 12) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels not of colour " << r << "," << g << "," << b;
}

TEST_F(PortalE2E, PickedWindowGivesOneScreenshotOfItsSizeAndColour) {
  TestWindow window("Pellora Green", 320, 200, "33aa55");
  const std::filesystem::path out = dir_.path() / "shots" / "green.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string()});
  waitForDialog();
  RemoteInput input;
  chooseTheWindow(input, false);
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  const auto lines = picker->stdoutLines();
  ASSERT_EQ(lines.size(), 1u) << picker->stdoutText() << picker->stderrText();
  const nlohmann::json shot = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(shot["type"], "screenshot");
  EXPECT_EQ(shot["trigger"], "manual");
  EXPECT_EQ(shot["path"], out.string());
  EXPECT_EQ(shot["app"], "unknown");
  const DecodedJpeg image = decodeJpeg(out);
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 200);
  EXPECT_EQ(shot["width"], image.width);
  EXPECT_EQ(shot["height"], image.height);
  EXPECT_EQ(shot["bytes"].get<uint64_t>(), std::filesystem::file_size(out));
  expectColour(image, 0x33, 0xaa, 0x55);
  settle();
}

TEST_F(PortalE2E, CancelInTheDialogIsThePersonCancelling) {
  TestWindow window("Pellora Cancel", 240, 160, "aa3355");
  const std::filesystem::path out = dir_.path() / "cancelled.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string()});
  waitForDialog();
  RemoteInput input;
  cancelTheDialog(input);
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  EXPECT_EQ(picker->stdoutText(), "{\"v\":1,\"type\":\"screenPickCancelled\"}\n");
  EXPECT_NE(picker->stderrText().find("pick-and-capture: cancelled (the person cancelled)"),
            std::string::npos)
      << picker->stderrText();
  EXPECT_FALSE(std::filesystem::exists(out));
  settle();
}

TEST_F(PortalE2E, KeepGrantPrintsTheGrantFirst) {
  TestWindow window("Pellora Blue", 300, 180, "3355cc");
  const std::filesystem::path out = dir_.path() / "blue.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string(), "--keep-grant"});
  waitForDialog();
  RemoteInput input;
  chooseTheWindow(input, true);
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  const auto lines = picker->stdoutLines();
  ASSERT_EQ(lines.size(), 2u) << picker->stdoutText() << picker->stderrText();
  const nlohmann::json grant = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(grant["v"], 1);
  EXPECT_EQ(grant["type"], "screenGrant");
  EXPECT_GT(grant["t"].get<double>(), 0);
  EXPECT_FALSE(grant["token"].get<std::string>().empty());
  EXPECT_EQ(grant.size(), 4u) << grant;
  const nlohmann::json shot = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(shot["type"], "screenshot");
  EXPECT_GE(shot["t"].get<double>(), grant["t"].get<double>());
  const DecodedJpeg image = decodeJpeg(out);
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 180);
  expectColour(image, 0x33, 0x55, 0xcc);
  settle();
}

TEST_F(PortalE2E, AKeptGrantRestoresTheWindowWithoutADialog) {
  TestWindow window("Pellora Teal", 260, 140, "22aaaa");
  const std::filesystem::path out = dir_.path() / "teal.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string(), "--keep-grant"});
  waitForDialog();
  {
    RemoteInput input;
    chooseTheWindow(input, true);
  }
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  const auto lines = picker->stdoutLines();
  ASSERT_EQ(lines.size(), 2u) << picker->stdoutText();
  const std::string token = nlohmann::json::parse(lines[0])["token"].get<std::string>();
  settle();

  // Nobody answers a dialog from here on: a picture proves that the desktop honoured the
  // token. Each start with a token answers the one to use next; the window comes back each time.
  std::string current = token;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restore " + std::to_string(round + 1));
    const Restored restored = restore(current);
    // Which side went quiet: the portal (no grant) or the desktop's stream (no picture).
    ASSERT_TRUE(restored.picture) << (restored.newToken ? "granted; " : "no grant; ")
                                  << restored.failure;
    EXPECT_EQ(restored.picture->width(), 260);
    EXPECT_EQ(restored.picture->height(), 140);
    const uint8_t* middle = restored.picture->data() + 70 * restored.picture->rowBytes() + 130 * 4;
    EXPECT_NEAR(middle[0], 0xaa, 2);  // B, G, R
    EXPECT_NEAR(middle[1], 0xaa, 2);
    EXPECT_NEAR(middle[2], 0x22, 2);
    // GNOME 43 answers the same token again for a restored grant; whatever it answers is the
    // one to use next.
    ASSERT_TRUE(restored.newToken);
    current = *restored.newToken;
    settle();
  }
}

TEST_F(PortalE2E, WithoutAGrantAProgramDrawingOnWaylandIsNamedOnce) {
  TestWindow window("Pellora Hint", 200, 120, "777777");
  auto watch = recorder({"watch-screen", "--pid", std::to_string(window.pid()), "--out-dir",
                         (dir_.path() / "hint").string(), "--interval-ms", "250"});
  const nlohmann::json state = waitForLine(*watch, "screenWatch", 10s);
  EXPECT_EQ(state["state"], "no_window") << watch->stdoutText();
  std::this_thread::sleep_for(1s);  // a few refreshes
  watch->write("{\"cmd\":\"stop\"}\n");
  ASSERT_EQ(watch->wait(10s), 0) << watch->stderrText();
  const std::string hint =
      "watch-screen: this program draws on Wayland; pass a grant from pick-and-capture "
      "--keep-grant";
  const std::string log = watch->stderrText();
  const size_t first = log.find(hint);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(hint, first + 1), std::string::npos) << log;
}

// The window of a grant, watched with no dialog: listed, thumbnailed, captured on request; when
// it closes the capture fails the way any window's does, and the watch still stops cleanly.
TEST_F(PortalE2E, WatchScreenWithAGrantWatchesTheGrantedWindow) {
  TestWindow window("Pellora Granted", 280, 160, "cc6622");
  auto picker = recorder(
      {"pick-and-capture", "--out", (dir_.path() / "picked.jpg").string(), "--keep-grant"});
  waitForDialog();
  {
    RemoteInput input;
    chooseTheWindow(input, true);
  }
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  const std::string token = nlohmann::json::parse(picker->stdoutLines().at(0))["token"];
  settle();
  const std::filesystem::path shots = dir_.path() / "granted";
  auto watch = recorder({"watch-screen", "--pid", std::to_string(window.pid()), "--out-dir",
                         shots.string(), "--grant", token, "--interval-ms", "500"});

  const nlohmann::json grant = waitForLine(*watch, "screenGrant", 20s);
  ASSERT_TRUE(grant.is_object()) << watch->stdoutText() << watch->stderrText();
  EXPECT_FALSE(grant["token"].get<std::string>().empty());
  const nlohmann::json frame = waitForLine(*watch, "screenFrame", 20s, kGrantedWindow);
  ASSERT_TRUE(frame.is_object()) << watch->stdoutText() << watch->stderrText();
  EXPECT_FALSE(dialogOnScreen());  // the desktop honoured the grant

  // The window is listed from the first screenTarget on: while the desktop sets up its
  // capture, the watch does not say there is no window.
  nlohmann::json target;
  nlohmann::json state;
  for (const std::string& line : watch->stdoutLines()) {
    const nlohmann::json json = nlohmann::json::parse(line);
    if (json["type"] == "screenTarget") {
      EXPECT_FALSE(json["windows"].empty()) << watch->stdoutText();
      target = json;
    }
    if (json["type"] == "screenWatch") {
      EXPECT_EQ(json["state"], "watching") << watch->stdoutText();
      state = json;
    }
  }
  ASSERT_TRUE(target.is_object());
  ASSERT_EQ(target["windows"].size(), 1u) << target;
  EXPECT_EQ(target["windows"][0]["id"], kGrantedWindow);
  EXPECT_EQ(target["windows"][0]["title"], "Pellora Granted");
  EXPECT_EQ(target["windows"][0]["w"], 280);
  EXPECT_EQ(target["windows"][0]["h"], 160);
  EXPECT_EQ(state["state"], "watching") << state;

  // 0xcc6622 in the thumbnail's luma: (871·204 + 2929·102 + 296·34) / 4096 ≈ 119.
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> gray(
      g_base64_decode(frame["gray"].get<std::string>().c_str(), &length), &g_free);
  ASSERT_EQ(length, 128u * 72u);
  int off = 0;
  for (gsize at = 0; at < length; ++at) off += std::abs(int(gray.get()[at]) - 119) > 3;
  EXPECT_EQ(off, 0) << "thumbnail cells not of the window's colour";

  watch->write("{\"cmd\":\"capture\",\"window\":4294967295,\"trigger\":\"manual\"}\n");
  const nlohmann::json shot = waitForLine(*watch, "screenshot", 10s);
  ASSERT_TRUE(shot.is_object()) << watch->stdoutText() << watch->stderrText();
  EXPECT_EQ(shot["path"], (shots / "0001.jpg").string());
  const DecodedJpeg image = decodeJpeg(shots / "0001.jpg");
  EXPECT_EQ(image.width, 280);
  EXPECT_EQ(image.height, 160);
  expectColour(image, 0xcc, 0x66, 0x22);

  window.close();
  const nlohmann::json failed = waitForLine(*watch, "warning", 15s);
  ASSERT_TRUE(failed.is_object()) << watch->stdoutText() << watch->stderrText();
  EXPECT_EQ(failed["code"], "screen_stream_failed");
  // Stopped before the retry's back-off runs out, so that no dialog is open when it ends.
  watch->write("{\"cmd\":\"stop\"}\n");
  ASSERT_EQ(watch->wait(15s), 0) << watch->stderrText();
  settle();
}

// Pictures that come sooner than the watch's interval after the last one are held back, not
// lost: a burst of three repaints just after a thumbnail ends on the colour's complement, and
// the next thumbnail shows it although the window sends nothing more.
TEST_F(PortalE2E, ThePictureOfABurstWithinAnIntervalArrivesAtTheNext) {
  TestWindow window("Pellora Burst", 280, 160, "cc6622");
  const std::string token = pickWithGrant("burst").token;
  ASSERT_FALSE(token.empty());
  auto watch =
      recorder({"watch-screen", "--pid", std::to_string(window.pid()), "--out-dir",
                (dir_.path() / "burst").string(), "--grant", token, "--interval-ms", "1500"});
  const nlohmann::json first = waitForLine(*watch, "screenFrame", 20s, kGrantedWindow);
  ASSERT_TRUE(first.is_object()) << watch->stderrText();
  EXPECT_EQ(shareOfLuma(first, 119), 1.0);  // 0xcc6622
  window.signal(SIGUSR1);                   // 300 ms of repaints, well within the interval
  // The complement 0x3399dd in the thumbnail's luma: (871·51 + 2929·153 + 296·221) / 4096 ≈ 136.
  nlohmann::json last;
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < deadline && shareOfLuma(last, 136) < 1.0) {
    std::this_thread::sleep_for(100ms);
    for (const std::string& line : watch->stdoutLines()) {
      const nlohmann::json json = nlohmann::json::parse(line);
      if (json["type"] == "screenFrame") last = json;
    }
  }
  EXPECT_EQ(shareOfLuma(last, 136), 1.0) << "the burst's last picture never came";
  watch->write("{\"cmd\":\"stop\"}\n");
  ASSERT_EQ(watch->wait(10s), 0) << watch->stderrText();
  settle();
}

// A grant the desktop does not know brings its dialog back; the watch does not wait for it, and
// the person's Cancel leaves nothing to watch.
TEST_F(PortalE2E, AGrantTheDesktopDoesNotHonourAsksAgainAndCancelIsPermissionMissing) {
  TestWindow window("Pellora Unknown", 240, 160, "55aa33");
  auto watch = recorder({"watch-screen", "--pid", std::to_string(window.pid()), "--out-dir",
                         (dir_.path() / "unknown").string(), "--grant",
                         "00000000-0000-4000-8000-000000000000", "--interval-ms", "250"});
  const nlohmann::json first = waitForLine(*watch, "screenWatch", 10s);
  EXPECT_EQ(first["state"], "no_window") << watch->stdoutText();
  waitForDialog();
  ASSERT_TRUE(dialogOnScreen());
  {
    RemoteInput input;
    cancelTheDialog(input);
  }
  expectGrantRefused(*watch);
  settle();
}

// Last: GNOME 43's portal backend now and then exits when a session is closed while its dialog
// shows, and every later CreateSession of the test session is refused.
TEST_F(PortalE2E, SigtermWhileTheDialogShowsClosesIt) {
  TestWindow window("Pellora Signal", 240, 160, "5533aa");
  const std::filesystem::path out = dir_.path() / "signalled.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string()});
  waitForDialog();
  ASSERT_TRUE(dialogOnScreen());
  picker->signal(SIGTERM);
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  EXPECT_EQ(picker->stdoutText(), "{\"v\":1,\"type\":\"screenPickCancelled\"}\n");
  EXPECT_NE(picker->stderrText().find("pick-and-capture: cancelled (signal)"), std::string::npos)
      << picker->stderrText();
  EXPECT_FALSE(std::filesystem::exists(out));
  // The session's end took the dialog with it.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(dialogOnScreen());
  settle();
}

}  // namespace
}  // namespace pellora::testing
