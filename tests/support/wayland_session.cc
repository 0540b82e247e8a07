#include "tests/support/wayland_session.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tests/support/subprocess.h"

namespace pellora::testing {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr int kCallTimeoutMs = 10000;

[[noreturn]] void fail(std::string_view what, GError* error) {
  GErrorPtr owned(error);
  throw std::runtime_error(std::string(what) + ": " + (error != nullptr ? error->message : "?"));
}

// A connection of its own: the shared one would end the test process if the bus went away.
GObjectPtr<GDBusConnection> sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) throw std::runtime_error("no session bus (DBUS_SESSION_BUS_ADDRESS)");
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) fail("session bus", error);
  return bus;
}

GVariantPtr callSync(GDBusConnection* bus, const char* name, const std::string& path,
                     const char* interface, const char* method, GVariant* parameters,
                     const char* replyType = nullptr) {
  GError* error = nullptr;
  GVariantPtr reply(
      g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, parameters,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!reply) fail(std::string(interface) + "." + method, error);
  return reply;
}

std::string objectPathOf(const GVariantPtr& reply) {
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// A ScreenCast session recording the primary monitor; Start() answers the PipeWire node.
struct MonitorCast {
  std::string session;
  std::string stream;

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
  template <class Start>
  uint32_t startAndWait(GDBusConnection* bus, Start start) {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    struct Seen {
      bool added = false;
      uint32_t node = 0;
    } seen;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer data) {
          auto* seen = static_cast<Seen*>(data);
          g_variant_get(parameters, "(u)", &seen->node);
          seen->added = true;
        },
        &seen, nullptr);
    start();
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!seen.added && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(context.get(), FALSE);
      g_usleep(10000);
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context.get());
    if (!seen.added) throw std::runtime_error("Mutter's monitor stream did not start");
    return seen.node;
  }
};

}  // namespace

bool waylandSessionReady() {
  const char* ready = std::getenv("PELLORA_TEST_WAYLAND");
  return ready != nullptr && std::string_view(ready) == "ready";
}

RemoteInput::RemoteInput() : bus_(sessionBus()) {
  remoteDesktopSession_ =
      objectPathOf(callSync(bus_.get(), kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                            kRemoteDesktop, "CreateSession", nullptr, "(o)"));
  GVariantPtr id = callSync(
      bus_.get(), kRemoteDesktop, remoteDesktopSession_, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  GVariantPtr idValue(nullptr);
  {
    GVariant* inner = nullptr;
    g_variant_get(id.get(), "(v)", &inner);
    idValue.reset(inner);
  }
  // Absolute pointer motion needs a stream to give the coordinates a meaning: the monitor's.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(idValue.get(), nullptr)));
  MonitorCast cast(bus_.get(), g_variant_builder_end(&options));
  streamPath_ = cast.stream;
  cast.startAndWait(bus_.get(), [this] { call("Start", nullptr); });
}

RemoteInput::~RemoteInput() {
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kRemoteDesktop, remoteDesktopSession_.c_str(),
      "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error));
  if (error != nullptr) g_error_free(error);
}

void RemoteInput::call(const char* method, GVariant* parameters) {
  callSync(bus_.get(), kRemoteDesktop, remoteDesktopSession_,
           "org.gnome.Mutter.RemoteDesktop.Session", method, parameters);
}

void RemoteInput::moveTo(double x, double y) {
  call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y));
}

void RemoteInput::button(int32_t code, bool pressed) {
  call("NotifyPointerButton", g_variant_new("(ib)", code, pressed));
}

void RemoteInput::click(double x, double y) {
  moveTo(x, y);
  // The compositor picks the surface under the pointer when the button goes down; give the
  // motion time to land first, as a hand would.
  g_usleep(150000);
  button(0x110, true);
  g_usleep(50000);
  button(0x110, false);
}

void RemoteInput::keysym(uint32_t keysym, bool pressed) {
  call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

void RemoteInput::type(std::initializer_list<uint32_t> keysyms) {
  for (uint32_t k : keysyms) {
    keysym(k, true);
    g_usleep(30000);
    keysym(k, false);
    g_usleep(150000);
  }
}

std::string seedWindowGrant(const std::string& appId, const std::string& title) {
  GObjectPtr<GDBusConnection> bus = sessionBus();
  constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
  constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
  GCharPtr token(g_uuid_string_random());
  const gint64 now = g_get_real_time();
  // The GNOME portal's restore data, version 1: (creation, last use, [(stream id, source type
  // 2 = window, <(app id, title)>)]) under the owner "GNOME". App id "" = unsandboxed callers.
  GVariant* window = g_variant_new("(ss)", appId.c_str(), title.c_str());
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
  GObjectPtr<GDBusConnection> bus = sessionBus();
  MonitorCast cast(bus.get(), g_variant_new_parsed("@a{sv} {}"));
  const uint32_t node = cast.startAndWait(bus.get(), [&] {
    callSync(bus.get(), kScreenCast, cast.session, "org.gnome.Mutter.ScreenCast.Session", "Start",
             nullptr);
  });
  GCharPtr gstLaunch(g_find_program_in_path("gst-launch-1.0"));
  if (!gstLaunch) throw std::runtime_error("gst-launch-1.0 is not installed");
  const ProcessResult shot = runProcess(
      {gstLaunch.get(), "-q", "pipewiresrc", "path=" + std::to_string(node), "num-buffers=1", "!",
       "videoconvert", "!", "pngenc", "!", "filesink", "location=" + pngPath},
      {}, std::chrono::seconds(30));
  callSync(bus.get(), kScreenCast, cast.session, "org.gnome.Mutter.ScreenCast.Session", "Stop",
           nullptr);
  if (shot.status != 0) throw std::runtime_error("gst-launch-1.0 failed: " + shot.err);
}

}  // namespace pellora::testing
