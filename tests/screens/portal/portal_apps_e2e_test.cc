// watch-screen --grant with real applications in the Wayland session (scripts/test-env
// --wayland): Chromium drawing natively on Wayland, and one process that owns an XWayland xterm
// and a Wayland-native window at once. The grants come from pick-and-capture --keep-grant with
// the person's clicks in the portal's dialog, one window on screen at a time so that the
// dialog's list has one row. These run before the SIGTERM case of the portal tests (see
// CMakeLists.txt): it may leave the desktop's portal unable to start another session.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/screens/portal/portal_e2e.h"

namespace pellora::testing {
namespace {

// Thumbnail luma (BT.709 integer weights, as the watch computes it) of the colours below.
constexpr int kPageLumaA = 91;   // #cc3399
constexpr int kPageLumaB = 167;  // #33cc99
constexpr int kBothLuma = 98;    // #3366cc
constexpr int kXtermLuma = 76;   // #aa3333

// A page that alternates between two colours every 700 ms, so that its window keeps sending
// frames; its title is the window's.
constexpr const char* kPage =
    "data:text/html,<title>Pellora Page</title><body style=margin:0><script>"
    "let on=0;document.body.style.background='%23cc3399';"
    "setInterval(()=>{on^=1;document.body.style.background=on?'%2333cc99':'%23cc3399'},700)"
    "</script>";

// Whether a pixel of the monitor is one of the page's two colours.
bool pageOnScreen(const std::string& pngPath) {
  saveMonitorPicture(pngPath);
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(pngPath.c_str(), nullptr);
  if (picture == nullptr) return false;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  bool found = false;
  for (int y = 0; y < gdk_pixbuf_get_height(picture) && !found; y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(picture) && !found; x += 4) {
      const guchar* p = pixels + y * stride + x * channels;
      found = (p[0] == 0xcc && p[1] == 0x33 && p[2] == 0x99) ||
              (p[0] == 0x33 && p[1] == 0xcc && p[2] == 0x99);
    }
  }
  g_object_unref(picture);
  return found;
}

class PortalAppsE2E : public PortalE2E {};

// Debian's Chromium started natively on Wayland (Ozone's Wayland platform, although XWayland is
// in reach): it has no X window, so the grant is all the watch sees of it.
TEST_F(PortalAppsE2E, ChromiumOnWaylandIsWatchedThroughAGrant) {
  GCharPtr chromium(g_find_program_in_path("chromium"));
  ASSERT_TRUE(chromium) << "chromium is not installed";
  const TempDir profile("pellora-chromium");
  Subprocess browser({chromium.get(), "--ozone-platform=wayland",
                      "--user-data-dir=" + profile.path().string(), "--no-first-run",
                      "--no-default-browser-check", "--password-store=basic",
                      "--window-size=480,320", std::string("--app=") + kPage});
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!pageOnScreen(dir_.path() / "page.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(pageOnScreen(dir_.path() / "page.png")) << browser.stderrText();
  std::this_thread::sleep_for(1s);

  const std::string token = pickWithGrant("chromium").token;
  ASSERT_FALSE(token.empty());
  auto watch =
      recorder({"watch-screen", "--pid", std::to_string(browser.pid()), "--out-dir",
                (dir_.path() / "chromium").string(), "--grant", token, "--interval-ms", "250"});

  // Frames of both colours: the stream keeps delivering after the first picture. The middle of
  // the thumbnail is the page; Chromium's own title bar and border are above and around it.
  bool sawA = false;
  bool sawB = false;
  const auto framesDeadline = std::chrono::steady_clock::now() + 20s;
  while (!(sawA && sawB) && std::chrono::steady_clock::now() < framesDeadline) {
    for (const std::string& line : watch->stdoutLines()) {
      const nlohmann::json json = nlohmann::json::parse(line);
      if (json["type"] != "screenFrame") continue;
      EXPECT_EQ(json["window"], kGrantedWindow);
      sawA = sawA || shareOfLuma(json, kPageLumaA, 18, 62, 16, 112) == 1.0;
      sawB = sawB || shareOfLuma(json, kPageLumaB, 18, 62, 16, 112) == 1.0;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(sawA && sawB) << watch->stdoutText() << watch->stderrText();

  nlohmann::json target;
  for (const std::string& line : watch->stdoutLines()) {
    const nlohmann::json json = nlohmann::json::parse(line);
    if (json["type"] == "screenTarget" && !json["windows"].empty()) target = json;
  }
  ASSERT_TRUE(target.is_object()) << watch->stdoutText();
  EXPECT_EQ(target["app"], "chromium");
  ASSERT_EQ(target["windows"].size(), 1u) << target;
  EXPECT_EQ(target["windows"][0]["id"], kGrantedWindow);
  EXPECT_EQ(target["windows"][0]["title"], "Pellora Page");
  EXPECT_GE(target["windows"][0]["w"].get<int>(), 480);
  EXPECT_GE(target["windows"][0]["h"].get<int>(), 320);

  watch->write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(watch->wait(15s), 0) << watch->stderrText();
  browser.signal(SIGTERM);
  browser.wait(15s);
  settle();
}

// One program with a window on each side: an xterm on XWayland whose child draws a GTK window
// natively on Wayland. The X window is found by the process id, the Wayland one only through
// the grant, and the watch carries both. The xterm is big enough (100x30 cells) to be one of the
// windows watch-screen chooses. The dialog lists both windows in the order they opened (the
// xterm, then its child's): the second row is the GTK window, which the screenshot's size
// confirms. (A grant kept for an earlier instance of the GTK window does not bring this one
// back: GNOME 43 asks again.)
TEST_F(PortalAppsE2E, AnXWaylandWindowAndAGrantedWindowOfOneProgramAreWatchedTogether) {
  const std::string display = startXWayland();
  GCharPtr xterm(g_find_program_in_path("xterm"));
  ASSERT_TRUE(xterm) << "xterm is not installed";
  Subprocess program(
      {xterm.get(), "-T", "Pellora XTerm", "-geometry", "100x30", "-bg", "#aa3333", "-fg",
       "#aa3333", "-e", WAYLAND_TEST_WINDOW_PATH, "Pellora Both", "320", "200", "3366cc"},
      {.extraEnv = {"DISPLAY=" + display}});
  const std::vector<uint32_t> xWindows = waitForXWindowsOf(display, program.pid());
  ASSERT_EQ(xWindows.size(), 1u) << program.stderrText();
  std::this_thread::sleep_for(2s);  // the GTK child maps its window

  const Picked picked = pickWithGrant("both", 1);
  ASSERT_FALSE(picked.token.empty());
  ASSERT_EQ(picked.shot["width"], 320) << picked.shot;
  ASSERT_EQ(picked.shot["height"], 200) << picked.shot;
  const std::string& token = picked.token;

  auto watch =
      recorder({"watch-screen", "--pid", std::to_string(program.pid()), "--out-dir",
                (dir_.path() / "both").string(), "--grant", token, "--interval-ms", "250"});
  const nlohmann::json xFrame = waitForLine(*watch, "screenFrame", 20s, xWindows[0]);
  const nlohmann::json grantedFrame = waitForLine(*watch, "screenFrame", 20s, kGrantedWindow);
  ASSERT_TRUE(xFrame.is_object()) << watch->stderrText();
  ASSERT_TRUE(grantedFrame.is_object()) << watch->stderrText();
  EXPECT_EQ(shareOfLuma(xFrame, kXtermLuma), 1.0);
  EXPECT_EQ(shareOfLuma(grantedFrame, kBothLuma), 1.0);

  nlohmann::json target;
  for (const std::string& line : watch->stdoutLines()) {
    const nlohmann::json json = nlohmann::json::parse(line);
    if (json["type"] == "screenTarget") target = json;
  }
  ASSERT_TRUE(target.is_object()) << watch->stdoutText();
  ASSERT_EQ(target["windows"].size(), 2u) << target;
  std::map<uint32_t, std::string> titles;
  for (const nlohmann::json& window : target["windows"]) titles[window["id"]] = window["title"];
  EXPECT_EQ(titles[xWindows[0]], "Pellora XTerm") << target;
  EXPECT_EQ(titles[kGrantedWindow], "Pellora Both") << target;

  watch->write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(watch->wait(15s), 0) << watch->stderrText();
  program.signal(SIGTERM);
  program.wait(15s);
  settle();
}

}  // namespace
}  // namespace pellora::testing
