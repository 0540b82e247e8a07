// Runs the built pellora-recorder's pick-and-capture on the test desktop (Xvfb + openbox):
// windows of a real X client are chosen, or the picker is cancelled, with xdotool, as a person
// would with the mouse and keyboard.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/common/xcb_ptr.h"
#include "tests/screens/decoded_jpeg.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::runProcess;
using testing::Subprocess;
using testing::TempDir;

using xcb::Reply;

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), XDOTOOL_PATH);
  ASSERT_EQ(runProcess(std::move(args)).status, 0);
}

bool anyTmpUnder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

// One X server per binary: the test desktop's. The fixture keeps a connection of its own that
// watches the root window, so a test knows when the picker's grab is in place before it clicks,
// and a test client that owns the windows to pick.
class PickE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    connection_.reset(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection_.get()) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
    // A pointer grab that starts while the pointer is in a window moves it, as far as
    // crossing events go, into the grab window: the root sees EnterNotify in grab mode. A
    // keyboard grab on the root likewise gives the root FocusIn in grab mode.
    const uint32_t mask = XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_.get());
    client_ = new Subprocess({X_TEST_CLIENT_PATH});
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    connection_.reset();
  }

  void SetUp() override {
    if (!connection_ || xcb_connection_has_error(connection_.get()) != 0) {
      GTEST_SKIP() << "no X display (run under scripts/test-env)";
    }
  }

  // Sends one command to the test client and returns its answer.
  static std::string ask(const std::string& command) {
    const size_t before = client_->stdoutLines().size();
    client_->write(command + "\n");
    const auto lines = client_->waitForLines(before + 1, 10s);
    return lines.size() > before ? lines[before] : "";
  }

  // A new window of the test client, painted `rgb`, with the pointer over its middle.
  static uint32_t openWindow(const std::string& title, const std::string& rgb) {
    const std::string answer = ask("open " + title + " 320 240 " + rgb);
    if (answer.rfind("window ", 0) != 0) {
      ADD_FAILURE() << "no window: " << answer;
      return 0;
    }
    const std::string id = answer.substr(7);
    xdotool({"windowactivate", "--sync", id});
    xdotool({"mousemove", "--window", id, "160", "120"});
    return static_cast<uint32_t>(std::stoul(id));
  }

  // Waits until some client grabs the pointer (the picker is shown).
  static bool waitForGrab(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
        if ((event->response_type & 0x7f) != XCB_ENTER_NOTIFY) continue;
        const auto& enter = reinterpret_cast<const xcb_enter_notify_event_t&>(*event);
        if (enter.event == root_ && enter.mode == XCB_NOTIFY_MODE_GRAB) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until, after this client let go of its own keyboard grab, another client grabs the
  // keyboard on the root: the picker's last grab, so it is open.
  static bool waitForKeyboardGrabAfterOurs(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool oursReleased = false;
    while (std::chrono::steady_clock::now() < deadline) {
      while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
        const uint8_t type = event->response_type & 0x7f;
        if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) continue;
        const auto& focus = reinterpret_cast<const xcb_focus_in_event_t&>(*event);
        if (focus.event != root_) continue;
        if (type == XCB_FOCUS_OUT && focus.mode == XCB_NOTIFY_MODE_UNGRAB) oursReleased = true;
        if (type == XCB_FOCUS_IN && focus.mode == XCB_NOTIFY_MODE_GRAB && oursReleased) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the process has written `text` to stderr.
  static bool waitForStderr(Subprocess& process, const std::string& text,
                            std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (process.stderrText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Drops crossing events seen so far, so the next wait sees only the next grab.
  static void forgetEvents() {
    xcb_aux_sync();
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
    }
  }
  static void xcb_aux_sync() {
    Reply<xcb_get_input_focus_reply_t> ignored(xcb_get_input_focus_reply(
        connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
  }

  // The recorder's picker, started once the previous grab events are forgotten.
  static std::unique_ptr<Subprocess> startPicker(const std::filesystem::path& out) {
    forgetEvents();
    return std::make_unique<Subprocess>(
        std::vector<std::string>{PELLORA_RECORDER_PATH, "pick-and-capture", "--out", out.string()});
  }

  static bool managed(uint32_t window) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection_.get(), 0, 16, "_NET_CLIENT_LIST");
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection_.get(), cookie, nullptr));
    Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        connection_.get(),
        xcb_get_property(connection_.get(), 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1024),
        nullptr));
    if (!list) return false;
    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list.get()));
    const int count = xcb_get_property_value_length(list.get()) / 4;
    return std::find(ids, ids + count, window) != ids + count;
  }

  static inline xcb::ConnectionPtr connection_;
  static inline xcb_window_t root_ = 0;
  static inline Subprocess* client_ = nullptr;
  TempDir dir_{"pellora-pick"};
};

TEST_F(PickE2E, AClickedWindowIsWrittenAndReported) {
  const auto fresh = dir_.path() / "made" / "for it" / "shot.jpg";
  const auto existing = dir_.path() / "existing.jpg";
  std::ofstream(existing) << std::string(2 << 20, 'z');
  const struct {
    std::filesystem::path out;
    const char* rgb;
    int r, g, b;
  } cases[] = {
      {fresh, "2060c0", 0x20, 0x60, 0xc0},     // folders made with their parents
      {existing, "c04010", 0xc0, 0x40, 0x10},  // an existing file replaced whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const uint32_t window = openWindow("pick-me", c.rgb);
    auto picker = startPicker(c.out);
    ASSERT_TRUE(waitForGrab());
    xdotool({"click", "1"});
    ASSERT_EQ(picker->wait(20s), 0) << picker->stderrText();
    const auto lines = picker->stdoutLines();
    ASSERT_EQ(lines.size(), 1u) << picker->stdoutText();
    const auto shot = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(shot["type"], "screenshot");
    EXPECT_EQ(shot["trigger"], "manual");
    EXPECT_EQ(shot["path"], c.out.string());
    // The client is a helper this test started from its own folder: by the identity rules it
    // belongs to the test's application, whose command name is all there is to name it by.
    EXPECT_EQ(shot["app"], "pick_e2e_tests");
    EXPECT_GT(shot["t"].get<double>(), 0);
    ASSERT_TRUE(std::filesystem::exists(c.out));
    EXPECT_EQ(shot["bytes"].get<uint64_t>(), std::filesystem::file_size(c.out));
    const DecodedJpeg image = decodeJpeg(c.out);
    EXPECT_EQ(shot["width"], image.width);
    EXPECT_EQ(shot["height"], image.height);
    // The client window alone, not the window manager's frame around it.
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 240);
    for (const auto& [x, y] : {std::pair{2, 2}, {160, 120}, {317, 237}}) {
      const size_t at = (size_t(y) * image.width + x) * 3;
      EXPECT_NEAR(image.rgb[at], c.r, 12) << x << "," << y;
      EXPECT_NEAR(image.rgb[at + 1], c.g, 12) << x << "," << y;
      EXPECT_NEAR(image.rgb[at + 2], c.b, 12) << x << "," << y;
    }
    EXPECT_FALSE(anyTmpUnder(dir_.path()));
    ask("close " + std::to_string(window));
  }
}

TEST_F(PickE2E, CancellingEndsWithTheReason) {
  const uint32_t window = openWindow("cancel-me", "808080");
  const struct {
    const char* name;
    std::function<void(Subprocess&)> cancel;
    const char* reason;
  } cases[] = {
      {"Escape",
       [](Subprocess&) {
         xdotool({"key", "Escape"});
       },
       "the person cancelled"},
      {"right click",
       [](Subprocess&) {
         xdotool({"click", "3"});
       },
       "the person cancelled"},
      {"SIGTERM", [](Subprocess& p) { p.signal(SIGTERM); }, "signal"},
      {"SIGINT", [](Subprocess& p) { p.signal(SIGINT); }, "signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir_.path() / "never.jpg";
    auto picker = startPicker(out);
    ASSERT_TRUE(waitForGrab());
    c.cancel(*picker);
    ASSERT_EQ(picker->wait(20s), 0);
    EXPECT_EQ(picker->stdoutText(), "{\"v\":1,\"type\":\"screenPickCancelled\"}\n");
    EXPECT_EQ(picker->stderrText(),
              "pick-and-capture: cancelled (" + std::string(c.reason) + ")\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  ask("close " + std::to_string(window));
}

TEST_F(PickE2E, APointerHeldByAnotherProgramMeansThePickerDidNotOpen) {
  Reply<xcb_grab_pointer_reply_t> grab(xcb_grab_pointer_reply(
      connection_.get(),
      xcb_grab_pointer(connection_.get(), 0, root_, XCB_EVENT_MASK_BUTTON_PRESS,
                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                       XCB_CURRENT_TIME),
      nullptr));
  ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
  const auto out = dir_.path() / "never.jpg";
  auto picker = startPicker(out);
  const int status = picker->wait(20s);
  xcb_ungrab_pointer(connection_.get(), XCB_CURRENT_TIME);
  xcb_aux_sync();
  EXPECT_EQ(status, 5);
  EXPECT_EQ(picker->stdoutText(),
            "{\"v\":1,\"type\":\"error\",\"code\":\"capture_failed\",\"message\":\"Recording "
            "failed: the window picker did not open (another program holds the pointer).\"}\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A desktop application that opens the picker from its own global shortcut may still hold
// its key grab for a moment: the picker tries again for about half a second.
TEST_F(PickE2E, AKeyboardHeldByAnotherProgramIsWaitedForHalfASecond) {
  const uint32_t window = openWindow("held", "3070b0");
  const struct {
    const char* name;
    std::chrono::milliseconds hold;
    int status;
  } cases[] = {{"150 ms", 150ms, 0}, {"2 s", 2s, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir_.path() / "held.jpg";
    std::filesystem::remove(out);
    Reply<xcb_grab_keyboard_reply_t> grab(
        xcb_grab_keyboard_reply(connection_.get(),
                                xcb_grab_keyboard(connection_.get(), 0, root_, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    auto picker = startPicker(out);
    // The picker found the keyboard held: the grab was there when it started.
    const bool refused = waitForStderr(
        *picker, "pick-and-capture: another program holds the keyboard; trying again\n");
    const auto refusedAt = std::chrono::steady_clock::now();
    int status = -1;
    if (c.status != 0) status = picker->wait(20s);  // it gives up while the grab is held
    std::this_thread::sleep_until(refusedAt + c.hold);
    xcb_ungrab_keyboard(connection_.get(), XCB_CURRENT_TIME);
    xcb_aux_sync();
    ASSERT_TRUE(refused) << picker->stderrText();
    if (c.status == 0) {
      ASSERT_TRUE(waitForKeyboardGrabAfterOurs());
      xdotool({"click", "1"});
      status = picker->wait(20s);
    }
    ASSERT_EQ(status, c.status) << picker->stderrText();
    if (c.status == 0) {
      const auto shot = nlohmann::json::parse(picker->stdoutText());
      EXPECT_EQ(shot["type"], "screenshot");
      EXPECT_EQ(decodeJpeg(out).width, 320);
    } else {
      EXPECT_EQ(picker->stdoutText(),
                "{\"v\":1,\"type\":\"error\",\"code\":\"capture_failed\",\"message\":"
                "\"Recording failed: the window picker did not open (another program holds the "
                "keyboard).\"}\n");
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
  ask("close " + std::to_string(window));
}

TEST_F(PickE2E, AFileThatCannotBeWrittenIsAFileError) {
  std::ofstream(dir_.path() / "plain-file") << "x";
  std::filesystem::create_directory(dir_.path() / "a-folder");
  const struct {
    std::filesystem::path out;
    const char* description;
  } cases[] = {
      {dir_.path() / "plain-file" / "shot.jpg", "Not a directory"},
      {dir_.path() / "a-folder", "Is a directory"},
  };
  const uint32_t window = openWindow("unwritable", "40a040");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto picker = startPicker(c.out);
    ASSERT_TRUE(waitForGrab());
    xdotool({"click", "1"});
    ASSERT_EQ(picker->wait(20s), 6);
    const auto line = nlohmann::json::parse(picker->stdoutText());
    EXPECT_EQ(line["code"], "file_io_failed");
    EXPECT_EQ(line["message"],
              "Couldn't write the recording: " + c.out.string() + ": " + c.description + ".");
    EXPECT_FALSE(anyTmpUnder(dir_.path()));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "a-folder"));
  ask("close " + std::to_string(window));
}

// The person presses on a window that closes before the button comes up.
TEST_F(PickE2E, AWindowClosingBeforeTheCaptureIsACaptureError) {
  const uint32_t window = openWindow("closing", "a0a0a0");
  const auto out = dir_.path() / "never.jpg";
  auto picker = startPicker(out);
  ASSERT_TRUE(waitForGrab());
  xdotool({"mousedown", "1"});
  ASSERT_EQ(ask("close " + std::to_string(window)), "ok");
  // Until the window manager has let go of it (and of its frame).
  for (int i = 0; i < 500 && managed(window); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(managed(window));
  xdotool({"mouseup", "1"});
  ASSERT_EQ(picker->wait(20s), 5);
  const auto line = nlohmann::json::parse(picker->stdoutText());
  EXPECT_EQ(line["code"], "capture_failed");
  EXPECT_EQ(line["message"].get<std::string>().rfind(
                "Recording failed: the picked window could not be captured (", 0),
            0u)
      << line["message"];
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace pellora
