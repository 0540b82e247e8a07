#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_session.h"

// What the end-to-end tests of the ScreenCast portal share: the recorder, Wayland-native test
// windows, the person's clicks in the portal's dialog, and XWayland. They run on each desktop
// whose portal shares windows (scripts/test-env --wayland for GNOME, --kde for KDE Plasma); the
// session helpers know where each desktop puts its dialog.
namespace pellora::testing {

using namespace std::chrono_literals;

// The number a granted window goes by in watch-screen.
inline constexpr uint32_t kGrantedWindow = 4294967295u;

// Waits for the first stdout line of `type` (and window, when given) from `process`; null
// after `timeout`.
nlohmann::json waitForLine(Subprocess& process, const std::string& type,
                           std::chrono::milliseconds timeout,
                           std::optional<uint32_t> window = std::nullopt);

// The share of a thumbnail's cells (screenFrame's "gray") in rows [top, bottom) and columns
// [left, right) whose luma is within 3 of `luma`; 0 for anything but a frame.
double shareOfLuma(const nlohmann::json& frame, int luma, int top = 0, int bottom = 72,
                   int left = 0, int right = 128);

// The app id of the test session's one installed test application (its desktop file is
// pellora-test-window.desktop in the session's data folder).
inline constexpr const char* kTestAppId = "pellora-test-window";

// A Wayland-native window of one colour (wayland_test_window); gone with the object. With an
// `appId`, the window says it belongs to that application.
class TestWindow {
 public:
  TestWindow(const std::string& title, int width, int height, const std::string& rgb,
             const std::string& appId = "");
  ~TestWindow() { close(); }
  pid_t pid() const { return process_->pid(); }
  void signal(int sig) { process_->signal(sig); }
  void close();

 private:
  std::unique_ptr<Subprocess> process_;
};

// The display of the session's XWayland, once it answers. Mutter starts the server when the
// first X client connects, so this connects (and so starts it) and waits until the server
// takes connections; throws when it does not within `timeout`.
std::string startXWayland(std::chrono::milliseconds timeout = 20s);

// The top-level X windows of the process `pid` on `display` (by _NET_WM_PID, from the window
// manager's client list).
std::vector<uint32_t> xWindowsOf(const std::string& display, pid_t pid);
// The same once there are any, waiting up to 20 s for them.
std::vector<uint32_t> waitForXWindowsOf(const std::string& display, pid_t pid);

// The person cancelled the dialog a grant brought back: `watch` comes to permission_missing
// within 10 s, stops cleanly when asked and says on stderr that the desktop did not grant the
// window again.
void expectGrantRefused(Subprocess& watch);

class PortalE2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Subprocess> recorder(std::vector<std::string> arguments);

  // The portal's dialog takes a moment to come up after the recorder asks.
  static void waitForDialog() { std::this_thread::sleep_for(3s); }

  // The person picks the window at `index` (in the order the windows opened) in the portal's
  // dialog and shares it; `rememberBox`: the dialog asks whether to keep the choice.
  static void chooseTheWindow(RemoteInput& input, bool rememberBox, int index = 0) {
    chooseWindowInDialog(input, rememberBox, index);
  }
  static void cancelTheDialog(RemoteInput& input) { cancelDialog(input); }

  // pick-and-capture --keep-grant with the window in row `row` (0 the first) of the dialog's
  // list picked: answers the grant's token and the screenshot line (both empty after a failure
  // of the test).
  struct Picked {
    std::string token;
    nlohmann::json shot;
  };
  Picked pickWithGrant(const std::string& name, int row = 0);

  // Whether the portal's dialog is on the screen.
  bool dialogOnScreen() { return testing::dialogOnScreen(dir_.path() / "monitor.png"); }

  // A moment for the last dialog to go before the next picker asks.
  static void settle() { std::this_thread::sleep_for(3s); }

  TempDir dir_;
};

}  // namespace pellora::testing
