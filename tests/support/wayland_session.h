#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "recorder/common/glib_ptr.h"

// Helpers for tests that run in a headless Wayland session of scripts/test-env-wayland (GNOME,
// KDE Plasma or sway). They talk to the session bus of that session (DBUS_SESSION_BUS_ADDRESS)
// with synchronous GDBus calls and throw std::runtime_error when something does not answer.
// What differs between the desktops (how the person's input gets in, where the portal's dialog
// sits, how the screen is read) stays in here: a test says what the person does, not where.
namespace pellora::testing {

// Whether the process runs inside that session (PELLORA_TEST_WAYLAND=ready).
bool waylandSessionReady();

// The session's desktop (PELLORA_TEST_DESKTOP); none outside a session.
enum class TestDesktop { none, gnome, kde, sway };
TestDesktop testDesktop();

// The size of the session's one virtual monitor, as "WIDTHxHEIGHT": GNOME's is 1280x720, KDE's
// and sway's 1280x800.
std::string monitorSize();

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

// The person at the desktop: pointer and keyboard. Pointer positions are absolute pixels of the
// virtual monitor (0,0 top left). Input goes wherever the compositor sends it: to the focused
// window for keys, to the surface under the pointer for clicks. One at a time per test is
// plenty; the remote session ends with the object.
// GNOME: Mutter's own RemoteDesktop API, a session with a ScreenCast stream of the primary
// monitor to give positions their meaning. KDE: the RemoteDesktop portal (KDE 5.27 starts it
// with a notification, no dialog), with a monitor source in the same session for the same
// reason.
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

  // One desktop's way in.
  class Device {
   public:
    virtual ~Device() = default;
    virtual void moveTo(double x, double y) = 0;
    virtual void button(int32_t code, bool pressed) = 0;
    virtual void keysym(uint32_t keysym, bool pressed) = 0;
  };

 private:
  std::unique_ptr<Device> device_;
};

// The ScreenCast portal's dialog for one window, as the session shows it. GNOME: in the middle
// of the 1280x720 monitor, the windows in rows (lower when the "Remember this selection" box is
// shown). KDE: pinned at the top left at 800x600 by the session, the windows as cards in a row,
// the "Allow restoring" box always shown. `index` counts the windows in the order they opened.
void chooseWindowInDialog(RemoteInput& input, bool rememberBox, int index = 0);
void cancelDialog(RemoteInput& input);
// Whether the dialog is on the screen (a picture of the monitor is written to `scratchPng`).
bool dialogOnScreen(const std::string& scratchPng);

// Seeds a window grant for unsandboxed programs in the desktop's permission store, as the
// GNOME portal keeps one for "Remember this selection": a ScreenCast Start with the returned
// restore token then shares the window with that app id and title without showing a dialog
// (the desktop matches the title when no window has the app id). Returns the token.
std::string seedWindowGrant(const std::string& appId, const std::string& title);

// Writes a PNG of the virtual monitor, to see what is on the screen when a test fails. GNOME:
// Mutter's ScreenCast API read by gst-launch-1.0; KDE: KWin's ScreenShot2 (the session lets
// any program ask).
void saveMonitorPicture(const std::string& pngPath);

// KDE's half of the above (wayland_session_kde.cc).
namespace kde {
std::unique_ptr<RemoteInput::Device> makeInputDevice();
void saveMonitorPicture(const std::string& pngPath);
}  // namespace kde

}  // namespace pellora::testing
