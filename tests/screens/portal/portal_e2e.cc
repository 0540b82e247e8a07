/*
 * Helpers shared by the portal end-to-end tests. They read the recorder's JSON lines from a
 * subprocess, measure how much of a frame's 128x72 gray thumbnail lies near a luma, open a Wayland
 * test window, wait for XWayland, find a process's X windows through `_NET_CLIENT_LIST` and
 * `_NET_WM_PID`, and check that a refused grant ends a watch. PortalE2E skips unless the desktop
 * is GNOME or KDE and saves a monitor picture after a failure. Its pickWithGrant runs
 * pick-and-capture with `--keep-grant`, clicks through the portal dialog, then reads the token and
 * screenshot lines from the finished picker.
 */
#include "tests/screens/portal/portal_e2e.h"

#include <glib.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "recorder/common/xcb_ptr.h"

namespace pellora::testing {

// Each poll rescans every stdout line from the start and returns the first match, or null after
// the timeout. Unparseable lines are skipped because the non-throwing parse yields a discarded
// value, which is not an object. When `window` is given, a line without a "window" field compares
// as 0.
nlohmann::json waitForLine(Subprocess& process, const std::string& type,
                           std::chrono::milliseconds timeout, std::optional<uint32_t> window) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const std::string& line : process.stdoutLines()) {
      const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_object() || json.value("type", "") != type) continue;
      if (window && json.value("window", uint32_t(0)) != *window) continue;
      return json;
    }
    // The deadline is checked only after a scan, so a zero timeout still reads the lines once;
    // pickWithGrant relies on this after the picker has exited.
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
}

double shareOfLuma(const nlohmann::json& frame, int luma, int top, int bottom, int left,
                   int right) {
  if (!frame.is_object()) return 0;
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> gray(
      g_base64_decode(frame.value("gray", "").c_str(), &length), &g_free);
  // A thumbnail that does not decode to exactly 128*72 bytes, or an empty rectangle, gives 0
  // instead of dividing by zero.
  if (length != 128u * 72u || bottom <= top || right <= left) return 0;
  int near = 0;
  for (int row = top; row < bottom; ++row) {
    for (int column = left; column < right; ++column) {
      // A pixel counts when it is within 3 of `luma`. For rows 18..62 and columns 16..112 there
      // are 44*96 = 4224 pixels, and the share is 1.0 only if all of them are near.
      near += std::abs(int(gray.get()[row * 128 + column]) - luma) <= 3;
    }
  }
  return double(near) / double((bottom - top) * (right - left));
}

TestWindow::TestWindow(const std::string& title, int width, int height, const std::string& rgb,
                       const std::string& appId)
    : process_(std::make_unique<Subprocess>(
          std::vector<std::string>{WAYLAND_TEST_WINDOW_PATH, title, std::to_string(width),
                                   std::to_string(height), rgb},
          Subprocess::Options{.extraEnv = {"PELLORA_TEST_WINDOW_APP_ID=" + appId}})) {
  // The window prints "ready" as its first line. A missing line is only recorded as a failure, so
  // construction still finishes.
  const auto lines = process_->waitForLines(1, 20s);
  if (lines.empty() || lines[0] != "ready") {
    ADD_FAILURE() << "the test window did not open: " << process_->stderrText();
  }
  // Mapped is not yet painted and focused: give the compositor a moment.
  std::this_thread::sleep_for(500ms);
}

void TestWindow::close() {
  // After the first call `process_` is empty, so closing again does nothing.
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(10s);
  process_.reset();
}

// Nothing is started here: the display named by the environment is polled until a connection
// succeeds, and the function throws if the name is unset or the deadline passes.
std::string startXWayland(std::chrono::milliseconds timeout) {
  const char* display = std::getenv("PELLORA_TEST_XWAYLAND_DISPLAY");
  if (display == nullptr || *display == '\0') {
    throw std::runtime_error("the Wayland session reserved no X display for XWayland");
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const xcb::ConnectionPtr connection(xcb_connect(display, nullptr));
    if (xcb_connection_has_error(connection.get()) == 0) return display;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(std::string("XWayland did not start on ") + display);
    }
    std::this_thread::sleep_for(200ms);
  }
}

namespace {

// With only_if_exists 0 the server creates the atom if needed; a failed reply gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, strlen(name), name), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The length 4096 is in 4-byte units. Values not in 32-bit format give an empty list, and the byte
// length is divided by 4 to count them.
std::vector<uint32_t> cardinals(xcb_connection_t* connection, xcb_window_t window,
                                xcb_atom_t property, xcb_atom_t type) {
  const xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

}  // namespace

std::vector<uint32_t> xWindowsOf(const std::string& display, pid_t pid) {
  const xcb::ConnectionPtr connection(xcb_connect(display.c_str(), nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) return {};
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  std::vector<uint32_t> owned;
  // A managed window belongs to `pid` when the first value of its `_NET_WM_PID` matches; windows
  // without that property are skipped.
  for (const uint32_t window : cardinals(c, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
    const std::vector<uint32_t> owner = cardinals(c, window, pidAtom, XCB_ATOM_CARDINAL);
    if (!owner.empty() && owner[0] == uint32_t(pid)) owned.push_back(window);
  }
  return owned;
}

std::vector<uint32_t> waitForXWindowsOf(const std::string& display, pid_t pid) {
  std::vector<uint32_t> windows;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The first look comes after a 200 ms sleep; after 20 s an empty list is returned.
  while (windows.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    windows = xWindowsOf(display, pid);
  }
  return windows;
}

void expectGrantRefused(Subprocess& watch) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  nlohmann::json state = nlohmann::json::object();
  while (std::chrono::steady_clock::now() < deadline && state.empty()) {
    for (const std::string& line : watch.stdoutLines()) {
      // This parse throws on a line that is not JSON, unlike the one in waitForLine.
      const nlohmann::json json = nlohmann::json::parse(line);
      if (json["type"] == "screenWatch" && json["state"] == "permission_missing") state = json;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.value("state", ""), "permission_missing") << watch.stdoutText();
  watch.write("{\"cmd\":\"stop\"}\n");
  ASSERT_EQ(watch.wait(10s), 0) << watch.stderrText();
  EXPECT_NE(watch.stderrText().find("watch-screen: the desktop did not grant the window again"),
            std::string::npos)
      << watch.stderrText();
}

void PortalE2E::SetUp() {
  const TestDesktop desktop = testDesktop();
  if (desktop != TestDesktop::gnome && desktop != TestDesktop::kde) {
    GTEST_SKIP() << "run under scripts/test-env --wayland or --kde";
  }
}

void PortalE2E::TearDown() {
  if (HasFailure()) saveMonitorPicture(dir_.path() / "monitor-on-failure.png");
}

std::unique_ptr<Subprocess> PortalE2E::recorder(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), PELLORA_RECORDER_PATH);
  return std::make_unique<Subprocess>(std::move(arguments));
}

PortalE2E::Picked PortalE2E::pickWithGrant(const std::string& name, int row) {
  auto picker = recorder(
      {"pick-and-capture", "--out", (dir_.path() / (name + ".jpg")).string(), "--keep-grant"});
  waitForDialog();
  {
    RemoteInput input;
    chooseTheWindow(input, true, row);
  }
  EXPECT_EQ(picker->wait(30s), 0) << picker->stdoutText() << picker->stderrText();
  // The picker has exited, so a zero timeout scans its output once.
  const nlohmann::json grant = waitForLine(*picker, "screenGrant", 0ms);
  const nlohmann::json shot = waitForLine(*picker, "screenshot", 0ms);
  EXPECT_TRUE(grant.is_object() && shot.is_object())
      << picker->stdoutText() << picker->stderrText();
  settle();
  // An empty Picked carries an empty token, which callers assert against.
  if (!grant.is_object() || !shot.is_object()) return {};
  return {grant["token"].get<std::string>(), shot};
}

}  // namespace pellora::testing
