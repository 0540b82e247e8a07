// KDE Plasma's half of the session helpers: the person's input through the RemoteDesktop portal
// and the screen through KWin's ScreenShot2.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recorder/common/unique_fd.h"
#include "tests/support/session_bus.h"
#include "tests/support/wayland_session.h"

namespace pellora::testing::kde {

namespace {

using session_bus::callSync;
using session_bus::failWith;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// Calls a portal method that answers through a Request object, and waits for its Response:
// answers the results, throws when the portal refuses or says nothing in 20 s.
GVariantPtr request(GDBusConnection* bus, const char* interface, const char* method,
                    GVariant* parameters, const std::string& token) {
  // The Request path the portal will use is built from the connection's unique name without its
  // leading ':' and with dots as underscores, so ":1.42" gives ".../request/1_42/<token>". The
  // method call runs as the callback of callAndAwaitSignal, which waits for Response on that path.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  const GVariantPtr answer = session_bus::callAndAwaitSignal(
      bus, kPortal, "org.freedesktop.portal.Request", "Response", path,
      [&] { callSync(bus, kPortal, kPortalPath, interface, method, parameters, "(o)"); });
  // A null answer means no Response came for the request path.
  if (!answer) throw std::runtime_error(std::string(method) + ": the portal did not answer");
  uint32_t code = 0;
  GVariant* results = nullptr;
  // The results dictionary comes out as a new reference, so `owned` takes it before a nonzero code
  // throws. Any nonzero code is reported with its number.
  g_variant_get(answer.get(), "(u@a{sv})", &code, &results);
  GVariantPtr owned(results);
  if (code != 0) {
    throw std::runtime_error(std::string(method) + ": the portal answered " +
                             std::to_string(code));
  }
  return owned;
}

// Builds the a{sv} options with handle_token first and any extra pairs after. The token must equal
// the one handed to request(), since the Request path is derived from it. The floating result is
// consumed by the "@a{sv}" of g_variant_new.
GVariant* options(const std::string& token, std::initializer_list<std::pair<const char*, GVariant*>>
                                                extra = {}) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  for (const auto& [key, value] : extra) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// The constructor's four portal steps run in order, each awaited before the next. Tokens end in 1
// to 4 under a pid-based prefix, and the session handle token ends in "s".
class PortalInput : public RemoteInput::Device {
 public:
  PortalInput() : bus_(session_bus::sessionBus()) {
    const std::string prefix = "pellora_input_" + std::to_string(getpid()) + "_";
    GVariantPtr created = request(
        bus_.get(), kRemoteDesktop, "CreateSession",
        g_variant_new("(@a{sv})",
                      options(prefix + "1", {{"session_handle_token",
                                              g_variant_new_string((prefix + "s").c_str())}})),
        prefix + "1");
    const char* handle = nullptr;
    // "&s" only borrows the string from `created`, so it is copied into session_ before `created`
    // is freed.
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &handle)) {
      throw std::runtime_error("RemoteDesktop.CreateSession answered no session");
    }
    session_ = handle;
    request(bus_.get(), kRemoteDesktop, "SelectDevices",
            g_variant_new("(o@a{sv})", session_.c_str(),
                          options(prefix + "2", {{"types", g_variant_new_uint32(3)}})),
            prefix + "2");
    // Absolute pointer motion needs a screen in the session ("Invalid position" otherwise).
    request(bus_.get(), "org.freedesktop.portal.ScreenCast", "SelectSources",
            g_variant_new("(o@a{sv})", session_.c_str(),
                          options(prefix + "3", {{"types", g_variant_new_uint32(1)}})),
            prefix + "3");
    // Start comes last: the Notify calls below need a started session.
    request(bus_.get(), kRemoteDesktop, "Start",
            g_variant_new("(os@a{sv})", session_.c_str(), "", options(prefix + "4")),
            prefix + "4");
  }

  // The destructor must not throw, so a failing Close is dropped along with its error.
  ~PortalInput() override {
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, session_bus::kCallTimeoutMs, nullptr, &error));
    if (error != nullptr) g_error_free(error);
  }

  // The trailing 0u is the stream number.
  void moveTo(double x, double y) override {
    // KWin places the position on the session's one screen, whatever stream number is given.
    call("NotifyPointerMotionAbsolute",
         g_variant_new("(oa{sv}udd)", session_.c_str(), nullptr, 0u, x, y));
  }
  void button(int32_t code, bool pressed) override {
    call("NotifyPointerButton",
         g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, code, pressed ? 1u : 0u));
  }
  // The method takes the keysym as a signed "i", so it is cast. Every keysym in keysym:: fits
  // below INT32_MAX.
  void keysym(uint32_t keysym, bool pressed) override {
    call("NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr,
                                               int32_t(keysym), pressed ? 1u : 0u));
  }

 private:
  // The Notify methods answer nothing useful, and failures are left to callSync.
  void call(const char* method, GVariant* parameters) {
    callSync(bus_.get(), kPortal, kPortalPath, kRemoteDesktop, method, parameters);
  }

  GObjectPtr<GDBusConnection> bus_;
  std::string session_;
};

}  // namespace

// Building the device opens and starts the portal session, so it throws if any of those steps
// fails.
std::unique_ptr<RemoteInput::Device> makeInputDevice() { return std::make_unique<PortalInput>(); }

// KWin writes raw pixels into the pipe's write end, which is passed as a file descriptor handle.
// The picture is larger than a pipe buffer, so a reader thread drains it at the same time; without
// it KWin would block and the call would time out.
void saveMonitorPicture(const std::string& pngPath) {
  GObjectPtr<GDBusConnection> bus = session_bus::sessionBus();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // KWin writes the whole picture (4 MiB) before it answers: read it meanwhile.
  std::vector<uint8_t> pixels;
  std::thread reader([&] {
    uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(readEnd.get(), chunk, sizeof chunk)) > 0) {
      pixels.insert(pixels.end(), chunk, chunk + got);
    }
  });
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  // The handle sent in the call is this index into the list, not the descriptor. The list keeps
  // its own duplicate, so our copy is closed at once, leaving the list's copy as the only write
  // end.
  const int index = g_unix_fd_list_append(fds.get(), writeEnd.get(), nullptr);
  writeEnd.reset();
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
      "CaptureActiveScreen", g_variant_new("(a{sv}h)", nullptr, index), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, session_bus::kCallTimeoutMs, fds.get(), nullptr, nullptr, &error));
  // The list holds the last copy of the write end: the reader sees the end once it goes.
  fds.reset();
  // The join comes before the reply is checked, so the reader never outlives `pixels` even when
  // the call failed.
  reader.join();
  if (!reply) failWith("KWin's ScreenShot2", error);
  GVariantPtr results(g_variant_get_child_value(reply.get(), 0));
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  // The pixel data must cover stride × height bytes with at least 4 bytes per pixel. For example,
  // 1280×800 at stride 5120 needs 4,096,000 bytes.
  if (!g_variant_lookup(results.get(), "width", "u", &width) ||
      !g_variant_lookup(results.get(), "height", "u", &height) ||
      !g_variant_lookup(results.get(), "stride", "u", &stride) ||
      pixels.size() < size_t(stride) * height || stride < width * 4) {
    throw std::runtime_error("KWin's ScreenShot2 answered no picture");
  }
  // A 32-bit QImage: B, G, R, A in memory.
  GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(width), int(height)));
  guchar* out = gdk_pixbuf_get_pixels(picture.get());
  const int outStride = gdk_pixbuf_get_rowstride(picture.get());
  // Each row is indexed by its own stride on both sides, because either may have padding past
  // width × 4 or width × 3 bytes. Alpha is dropped, and B, G, R is swapped to R, G, B.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + size_t(y) * stride;
    guchar* to = out + size_t(y) * outStride;
    for (uint32_t x = 0; x < width; ++x) {
      to[3 * x] = row[4 * x + 2];
      to[3 * x + 1] = row[4 * x + 1];
      to[3 * x + 2] = row[4 * x];
    }
  }
  // `error` is still null here, since only a failed call would have set it and that call already
  // threw.
  if (!gdk_pixbuf_save(picture.get(), pngPath.c_str(), "png", &error, nullptr)) {
    failWith("writing " + pngPath, error);
  }
}

}  // namespace pellora::testing::kde
