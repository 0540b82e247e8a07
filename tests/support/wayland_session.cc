/*
 * Drives the test desktop from outside for end-to-end tests. Environment variables pick the
 * desktop, and RemoteInput forwards pointer and key events to a device for it. Helpers click
 * through the screen-sharing dialog, check whether it shows, seed a saved window grant and save a
 * picture of the monitor. On GNOME both the input device and the picture go through Mutter's D-Bus
 * APIs, each starting a MonitorCast session and waiting for its PipeWire node; gst-launch-1.0 then
 * reads one frame from that node. KDE goes to kde::makeInputDevice and kde::saveMonitorPicture,
 * and any other desktop gets no remote input.
 */
#include "tests/support/wayland_session.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/session_bus.h"
#include "tests/support/subprocess.h"

namespace pellora::testing {

using session_bus::callSync;
using session_bus::failWith;
using session_bus::objectPathOf;
using session_bus::sessionBus;

namespace {

// The bus name doubles as the interface name in the calls that use it.
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
// A ScreenCast session recording the primary monitor; Start() answers the PipeWire node.
struct MonitorCast {
  std::string session;
  std::string stream;

  // sessionOptions is consumed by the "@a{sv}" in g_variant_new when it is floating, so callers
  // pass a freshly built value.
  MonitorCast(GDBusConnection* bus, GVariant* sessionOptions) {
    session =
        objectPathOf(callSync(bus, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast,
                              "CreateSession", g_variant_new("(@a{sv})", sessionOptions), "(o)"));
    // "" = the primary monitor.
    stream =
        objectPathOf(callSync(bus, kScreenCast, session, "org.gnome.Mutter.ScreenCast.Session",
                              "RecordMonitor", g_variant_new_parsed("('', @a{sv} {})"), "(o)"));
  }

  // Runs `start` and waits for the stream's PipeWireStreamAdded signal; answers the node id.
  uint32_t startAndWait(GDBusConnection* bus, const std::function<void()>& start) {
    // The subscription is tied to this stream's object path, so only its signal is taken, from any
    // sender.
    const GVariantPtr added = session_bus::callAndAwaitSignal(
        bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream, start);
    if (!added) throw std::runtime_error("Mutter's monitor stream did not start");
    uint32_t node = 0;
    // The signal's parameters are (u), the PipeWire node id that readers of the stream connect to.
    g_variant_get(added.get(), "(u)", &node);
    return node;
  }
};

}  // namespace

// Only the exact value "ready" counts; any other value, or none, means no session.
bool waylandSessionReady() {
  const char* ready = std::getenv("PELLORA_TEST_WAYLAND");
  return ready != nullptr && std::string_view(ready) == "ready";
}

namespace {

// GNOME: Mutter's RemoteDesktop API.
class MutterInput : public RemoteInput::Device {
 public:
  // The RemoteDesktop session must exist before the ScreenCast session that names it by SessionId.
  // Start on the RemoteDesktop session is what starts the linked stream, so that is the call
  // startAndWait waits on.
  MutterInput() : bus_(sessionBus()) {
    session_ =
        objectPathOf(callSync(bus_.get(), kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                              kRemoteDesktop, "CreateSession", nullptr, "(o)"));
    GVariantPtr id =
        callSync(bus_.get(), kRemoteDesktop, session_, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"),
                 "(v)");
    GVariantPtr idValue(nullptr);
    {
      GVariant* inner = nullptr;
      // "(v)" yields a new reference to the inner variant, which idValue takes over; it holds the
      // session id string.
      g_variant_get(id.get(), "(v)", &inner);
      idValue.reset(inner);
    }
    // Absolute pointer motion needs a stream to give the coordinates a meaning: the monitor's.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(idValue.get(), nullptr)));
    // g_variant_builder_end gives a floating value, which MonitorCast's g_variant_new consumes.
    MonitorCast cast(bus_.get(), g_variant_builder_end(&options));
    streamPath_ = cast.stream;
    cast.startAndWait(bus_.get(), [this] { call("Start", nullptr); });
  }

  ~MutterInput() override {
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kRemoteDesktop, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
        "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, session_bus::kCallTimeoutMs, nullptr, &error));
    // A failure to stop is freed and ignored, so the destructor does not throw.
    if (error != nullptr) g_error_free(error);
  }

  void moveTo(double x, double y) override {
    // x and y are coordinates on the monitor stream named by streamPath_.
    call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y));
  }
  void button(int32_t code, bool pressed) override {
    call("NotifyPointerButton", g_variant_new("(ib)", code, pressed));
  }
  void keysym(uint32_t keysym, bool pressed) override {
    call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
  }

 private:
  void call(const char* method, GVariant* parameters) {
    callSync(bus_.get(), kRemoteDesktop, session_, "org.gnome.Mutter.RemoteDesktop.Session",
             method, parameters);
  }

  GObjectPtr<GDBusConnection> bus_;
  std::string session_;
  std::string streamPath_;
};

}  // namespace

// Without PELLORA_TEST_WAYLAND=ready every desktop reads as none, even when PELLORA_TEST_DESKTOP
// is set; unknown names are none too.
TestDesktop testDesktop() {
  const char* name = std::getenv("PELLORA_TEST_DESKTOP");
  if (!waylandSessionReady() || name == nullptr) return TestDesktop::none;
  const std::string_view desktop(name);
  if (desktop == "gnome") return TestDesktop::gnome;
  if (desktop == "kde") return TestDesktop::kde;
  if (desktop == "sway") return TestDesktop::sway;
  return TestDesktop::none;
}

std::string monitorSize() {
  // Every desktop other than GNOME, none included, answers 1280x800.
  return testDesktop() == TestDesktop::gnome ? "1280x720" : "1280x800";
}

RemoteInput::RemoteInput() {
  // sway and none land in the default branch and throw, so callers should check testDesktop first.
  switch (testDesktop()) {
    case TestDesktop::gnome:
      device_ = std::make_unique<MutterInput>();
      break;
    case TestDesktop::kde:
      device_ = kde::makeInputDevice();
      break;
    default:
      throw std::runtime_error("no remote input on this session's desktop");
  }
}

RemoteInput::~RemoteInput() = default;

void RemoteInput::moveTo(double x, double y) { device_->moveTo(x, y); }

void RemoteInput::button(int32_t code, bool pressed) { device_->button(code, pressed); }

void RemoteInput::click(double x, double y) {
  moveTo(x, y);
  // The compositor picks the surface under the pointer when the button goes down; give the
  // motion time to land first, as a hand would.
  g_usleep(150000);
  // The same button code goes down and comes up 50 ms later, making a single click.
  button(0x110, true);
  g_usleep(50000);
  button(0x110, false);
}

void RemoteInput::keysym(uint32_t keysym, bool pressed) { device_->keysym(keysym, pressed); }

void RemoteInput::type(std::initializer_list<uint32_t> keysyms) {
  // Each keysym is pressed, held 30 ms and released, then 150 ms pass before the next one, so keys
  // arrive one at a time.
  for (uint32_t k : keysyms) {
    keysym(k, true);
    g_usleep(30000);
    keysym(k, false);
    g_usleep(150000);
  }
}

void chooseWindowInDialog(RemoteInput& input, bool rememberBox, int index) {
  if (testDesktop() == TestDesktop::kde) {
    // Cards of 234 pixels, three to a row, below the dialog's question; Share at the bottom
    // right, left of Cancel. The card wants a moment to take the selection before Share.
    input.click(149 + 251 * (index % 3), 250 + 270 * (index / 3));
    g_usleep(400000);
    input.click(661, 575);
    return;
  }
  // The list starts 40 pixels lower when the remember box is shown. Index 1 is clicked at y = 402
  // + 55 = 457 with the box and at 362 + 55 = 417 without it.
  input.click(640, (rememberBox ? 402 : 362) + 55 * index);
  input.click(851, 249);  // Share
}

void cancelDialog(RemoteInput& input) {
  if (testDesktop() == TestDesktop::kde) {
    input.click(749, 575);
    return;
  }
  // On GNOME the cancel click lands on the same row as Share, at x = 430.
  input.click(430, 249);
}

bool dialogOnScreen(const std::string& scratchPng) {
  // Takes a new picture on each call and overwrites scratchPng.
  saveMonitorPicture(scratchPng);
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file(scratchPng.c_str(), &error));
  if (!picture) failWith("reading the monitor's picture", error);
  // A point of the dialog's light body that no test window covers: below GNOME's list; on
  // KDE, beside the "Allow restoring" box, and in its title bar.
  std::vector<std::pair<int, int>> points = {{640, 480}};
  if (testDesktop() == TestDesktop::kde) points = {{400, 540}, {200, 18}};
  for (const auto& [x, y] : points) {
    // The byte offset is y rows of rowstride plus x pixels of n_channels; the first three bytes
    // are read as red, green and blue.
    const guchar* pixel = gdk_pixbuf_get_pixels(picture.get()) +
                          y * gdk_pixbuf_get_rowstride(picture.get()) +
                          x * gdk_pixbuf_get_n_channels(picture.get());
    // Every sampled point must be brighter than 0xE0 in all three channels; one darker channel at
    // any point means the dialog is not showing.
    if (pixel[0] <= 0xE0 || pixel[1] <= 0xE0 || pixel[2] <= 0xE0) return false;
  }
  return true;
}

std::string seedWindowGrant(const std::string& appId, const std::string& title) {
  GObjectPtr<GDBusConnection> bus = sessionBus();
  constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
  constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
  // A random UUID names the new grant entry and is returned to the caller.
  GCharPtr token(g_uuid_string_random());
  const gint64 now = g_get_real_time();
  // The GNOME portal's restore data, version 1: (creation, last use, [(stream id, source type
  // 2 = window, <(app id, title)>)]) under the owner "GNOME". App id "" = unsandboxed callers.
  GVariant* window = g_variant_new("(ss)", appId.c_str(), title.c_str());
  // "%x" takes the gint64 microseconds from g_get_real_time, and "%v" consumes the floating window
  // variant.
  GVariant* data = g_variant_new_parsed("(%x, %x, [(uint32 0, uint32 2, %v)])", now, now, window);
  GVariant* restore = g_variant_new("(suv)", "GNOME", 1u, data);
  const char* yes[] = {"yes", nullptr};
  callSync(bus.get(), kStore, kStorePath, kStore, "SetPermission",
           g_variant_new("(sbss^as)", "screencast", TRUE, token.get(), "", yes));
  callSync(bus.get(), kStore, kStorePath, kStore, "SetValue",
           g_variant_new("(sbsv)", "screencast", TRUE, token.get(), restore));
  return token.get();
}

void saveMonitorPicture(const std::string& pngPath) {
  // KDE takes its picture by its own route and never starts a Mutter cast.
  if (testDesktop() == TestDesktop::kde) return kde::saveMonitorPicture(pngPath);
  GObjectPtr<GDBusConnection> bus = sessionBus();
  MonitorCast cast(bus.get(), g_variant_new_parsed("@a{sv} {}"));
  // This ScreenCast session stands alone, unlike MutterInput's, so its own Start begins the
  // stream.
  const uint32_t node = cast.startAndWait(bus.get(), [&] {
    callSync(bus.get(), kScreenCast, cast.session, "org.gnome.Mutter.ScreenCast.Session", "Start",
             nullptr);
  });
  GCharPtr gstLaunch(g_find_program_in_path("gst-launch-1.0"));
  if (!gstLaunch) throw std::runtime_error("gst-launch-1.0 is not installed");
  // One buffer from the node is converted and written as a PNG while the cast session stays
  // started.
  const ProcessResult shot = runProcess(
      {gstLaunch.get(), "-q", "pipewiresrc", "path=" + std::to_string(node), "num-buffers=1", "!",
       "videoconvert", "!", "pngenc", "!", "filesink", "location=" + pngPath},
      {}, std::chrono::seconds(30));
  // Stopped before the status is checked, so a failed capture still ends the cast session.
  callSync(bus.get(), kScreenCast, cast.session, "org.gnome.Mutter.ScreenCast.Session", "Stop",
           nullptr);
  if (shot.status != 0) throw std::runtime_error("gst-launch-1.0 failed: " + shot.err);
}

}  // namespace pellora::testing
