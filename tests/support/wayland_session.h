#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "recorder/common/glib_ptr.h"

// Helpers for tests that run in the headless GNOME Wayland session of scripts/test-env-wayland
// (label "wayland"). They talk to the session bus of that session (DBUS_SESSION_BUS_ADDRESS)
// with synchronous GDBus calls and throw std::runtime_error when something does not answer.
namespace pellora::testing {

// Whether the process runs inside that session (PELLORA_TEST_WAYLAND=ready).
bool waylandSessionReady();

// X keysyms the portal's dialog needs.
namespace keysym {
inline constexpr uint32_t kTab = 0xff09;
inline constexpr uint32_t kReturn = 0xff0d;
inline constexpr uint32_t kEscape = 0xff1b;
inline constexpr uint32_t kSpace = 0x20;
inline constexpr uint32_t kLeft = 0xff51;
inline constexpr uint32_t kUp = 0xff52;
inline constexpr uint32_t kRight = 0xff53;
inline constexpr uint32_t kDown = 0xff54;
}  // namespace keysym

// The person at the desktop: pointer and keyboard through Mutter's own RemoteDesktop API. A
// RemoteDesktop session with a ScreenCast stream of the primary monitor, so pointer positions
// are absolute pixels of the 1280x720 virtual monitor (0,0 top left). Input goes wherever the
// compositor sends it: to the focused window for keys, to the surface under the pointer for
// clicks. One at a time per test is plenty; the session ends with the object.
class RemoteInput {
 public:
  RemoteInput();
  ~RemoteInput();
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  void moveTo(double x, double y);
  // Linux input button codes: BTN_LEFT 0x110, BTN_RIGHT 0x111.
  void button(int32_t code, bool pressed);
  // Moves there and presses and releases the left button.
  void click(double x, double y);
  void keysym(uint32_t keysym, bool pressed);
  // Presses and releases each key in turn.
  void type(std::initializer_list<uint32_t> keysyms);

 private:
  void call(const char* method, GVariant* parameters);

  GObjectPtr<GDBusConnection> bus_;
  std::string remoteDesktopSession_;
  std::string streamPath_;
};

// Seeds a window grant for unsandboxed programs in the desktop's permission store, as the
// GNOME portal keeps one for "Remember this selection": a ScreenCast Start with the returned
// restore token then shares the window with that app id and title without showing a dialog
// (the desktop matches the title when no window has the app id). Returns the token.
std::string seedWindowGrant(const std::string& appId, const std::string& title);

// Writes a PNG of the virtual monitor (Mutter's ScreenCast API read by gst-launch-1.0), to see
// what is on the screen when a test fails.
void saveMonitorPicture(const std::string& pngPath);

}  // namespace pellora::testing
