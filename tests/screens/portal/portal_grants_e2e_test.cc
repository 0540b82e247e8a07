// What a desktop tells of a granted window, and grants it no longer honours: on every desktop
// whose portal shares windows (GNOME and KDE Plasma), with the person's clicks in its dialog.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/screens/decoded_jpeg.h"
#include "tests/screens/portal/portal_e2e.h"

namespace pellora::testing {
namespace {

class PortalGrantsE2E : public PortalE2E {};

// The pixels of the image's middle half (a window manager's frame and the cursor lie outside)
// that are not within a JPEG's error of the colour.
int middlePixelsNotOfColour(const DecodedJpeg& image, int r, int g, int b) {
  int wrong = 0;
  for (int y = image.height / 4; y < image.height * 3 / 4; ++y) {
    for (int x = image.width / 4; x < image.width * 3 / 4; ++x) {
      const size_t at = (size_t(y) * image.width + x) * 3;
      wrong += std::abs(image.rgb[at] - r) > 12 || std::abs(image.rgb[at + 1] - g) > 12 ||
               std::abs(image.rgb[at + 2] - b) > 12;
    }
  }
  return wrong;
}

// A window of an installed application: the screenshot of a kept grant names the application by
// the id of its desktop file, whichever desktop kept the grant.
TEST_F(PortalGrantsE2E, AKeptGrantNamesTheApplicationOfItsDesktopFile) {
  TestWindow window("Pellora Named", 260, 160, "aa7733", kTestAppId);
  const Picked picked = pickWithGrant("named");
  ASSERT_TRUE(picked.shot.is_object());
  EXPECT_EQ(picked.shot["app"], kTestAppId) << picked.shot;
  EXPECT_EQ(picked.shot["width"], 260);
  EXPECT_EQ(picked.shot["height"], 160);
}

// A grant names one window of one run of its program: after the program started again the
// desktop asks the person again, and the person's Cancel leaves nothing to watch.
TEST_F(PortalGrantsE2E, AGrantOfAWindowThatOpenedAgainAsksAgain) {
  std::string token;
  {
    TestWindow first("Pellora Again", 240, 160, "3388aa");
    token = pickWithGrant("again").token;
  }
  ASSERT_FALSE(token.empty());
  TestWindow second("Pellora Again", 240, 160, "3388aa");
  auto watch = recorder({"watch-screen", "--pid", std::to_string(second.pid()), "--out-dir",
                         (dir_.path() / "again").string(), "--grant", token, "--interval-ms",
                         "250"});
  waitForDialog();
  ASSERT_TRUE(dialogOnScreen()) << watch->stdoutText() << watch->stderrText();
  {
    RemoteInput input;
    cancelTheDialog(input);
  }
  expectGrantRefused(*watch);
  EXPECT_EQ(waitForLine(*watch, "screenFrame", 0ms), nullptr) << watch->stdoutText();
  settle();
}

// The portal's dialog lists XWayland windows beside the Wayland ones: an xterm picked there is
// captured like any window.
TEST_F(PortalGrantsE2E, AnXWaylandWindowPickedInTheDialogIsCaptured) {
  const std::string display = startXWayland();
  GCharPtr xterm(g_find_program_in_path("xterm"));
  ASSERT_TRUE(xterm) << "xterm is not installed";
  Subprocess program({xterm.get(), "-T", "Pellora Picked XTerm", "-geometry", "60x20", "-bg",
                      "#aa3333", "-fg", "#aa3333"},
                     {.extraEnv = {"DISPLAY=" + display}});
  const std::vector<uint32_t> xWindows = waitForXWindowsOf(display, program.pid());
  ASSERT_EQ(xWindows.size(), 1u) << program.stderrText();
  std::this_thread::sleep_for(1s);  // painted

  const std::filesystem::path out = dir_.path() / "xterm.jpg";
  auto picker = recorder({"pick-and-capture", "--out", out.string()});
  waitForDialog();
  {
    RemoteInput input;
    chooseTheWindow(input, false);
  }
  ASSERT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  const nlohmann::json shot = waitForLine(*picker, "screenshot", 0ms);
  ASSERT_TRUE(shot.is_object()) << picker->stdoutText();
  const DecodedJpeg image = decodeJpeg(out);
  EXPECT_GE(image.width, 200);
  EXPECT_GE(image.height, 100);
  // The terminal's cells are the colour; the desktop may add the window's frame around them.
  EXPECT_EQ(middlePixelsNotOfColour(image, 0xaa, 0x33, 0x33), 0);
  program.signal(SIGTERM);
  program.wait(15s);
  settle();
}

}  // namespace
}  // namespace pellora::testing
