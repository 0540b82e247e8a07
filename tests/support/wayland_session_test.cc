// The Wayland test helpers against the real GNOME session (scripts/test-env --wayland): the person's
// keys and clicks reach the shell, and the monitor picture is the virtual monitor. Tests that
// drive the portal's dialog stand on these.
#include "tests/support/wayland_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace pellora::testing {
namespace {

class WaylandSessionHelpersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testDesktop() != TestDesktop::gnome) GTEST_SKIP() << "run under scripts/test-env --wayland";
    GError* error = nullptr;
    shell_.reset(g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                               "org.gnome.Shell", "/org/gnome/Shell",
                                               "org.gnome.Shell", nullptr, &error));
    ASSERT_TRUE(shell_) << error->message;
  }

  bool overviewActive() {
    GVariantPtr reply(
        g_dbus_proxy_call_sync(shell_.get(), "org.freedesktop.DBus.Properties.Get",
                               g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    GVariantPtr owned(value);
    return g_variant_get_boolean(value) != FALSE;
  }

  void openOverview() {
    GVariantPtr reply(g_dbus_proxy_call_sync(
        shell_.get(), "org.freedesktop.DBus.Properties.Set",
        g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(TRUE)),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(waitForOverview(true));
  }

  // The overview animates in and out; its state settles within a moment.
  bool waitForOverview(bool active) {
    for (int i = 0; i < 100; ++i) {
      if (overviewActive() == active) return true;
      g_usleep(100000);
    }
    return false;
  }

  GObjectPtr<GDBusProxy> shell_;
};

TEST_F(WaylandSessionHelpersE2E, KeysAndClicksReachTheShell) {
  RemoteInput input;
  openOverview();
  input.type({keysym::kEscape});
  EXPECT_TRUE(waitForOverview(false)) << "Escape did not close the overview";

  // A click on the workspace in the middle of the overview closes it too.
  openOverview();
  input.click(640, 360);
  EXPECT_TRUE(waitForOverview(false)) << "the click did not close the overview";
}

TEST_F(WaylandSessionHelpersE2E, TheMonitorPictureIsTheVirtualMonitor) {
  TempDir dir;
  const std::string path = dir.path() / "monitor.png";
  saveMonitorPicture(path);
  std::ifstream file(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  const auto word = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  EXPECT_EQ(word(16), 1280u);
  EXPECT_EQ(word(20), 720u);
}

}  // namespace
}  // namespace pellora::testing
