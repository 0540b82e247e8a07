#include "recorder/capture/logind/logind_activity.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "recorder/capture/recording_activity.h"
#include "recorder/common/glib_ptr.h"
#include "recorder/common/unique_fd.h"

namespace pellora {
namespace {

constexpr const char* managerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// A stand-in for logind on a private bus, served from a thread of its own. Each Inhibit call
// hands out the write end of a pipe and keeps the read end, which sees end-of-file once the
// caller closed its copy.
class FakeLogind {
 public:
  explicit FakeLogind(std::string address) : address_(std::move(address)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started.wait();
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_.get());
    thread_.join();
  }

  // Written on the server thread before it replies; read after the reply arrived.
  std::string arguments;
  UniqueFd readEnd;

 private:
  void serve(std::promise<void>& ready) {
    const GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    loop_.reset(g_main_loop_new(context.get(), FALSE));
    const GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    const GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(managerXml, nullptr));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* logind = static_cast<FakeLogind*>(self);
          logind->arguments = GCharPtr(g_variant_print(parameters, FALSE)).get();
          int ends[2];
          if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
          logind->readEnd.reset(ends[0]);
          const UniqueFd writeEnd(ends[1]);  // the list holds its own duplicate
          const GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
          g_unix_fd_list_append(fds.get(), writeEnd.get(), nullptr);
          g_dbus_method_invocation_return_value_with_unix_fd_list(
              invocation, g_variant_new("(h)", 0), fds.get());
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection.get(), "/org/freedesktop/login1",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    const GVariantPtr reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ready.set_value();
    g_main_loop_run(loop_.get());
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(context.get());
  }

  std::string address_;
  GMainLoopPtr loop_;
  std::thread thread_;
};

TEST(SystemActivityTest, HoldsALogindDelayInhibitorUntilEnd) {
  const GObjectPtr<GTestDBus> bus(g_test_dbus_new(G_TEST_DBUS_NONE));
  g_test_dbus_up(bus.get());
  const std::string address = g_test_dbus_get_bus_address(bus.get());
  {
    FakeLogind logind(address);
    SystemActivity system(address);
    RecordingActivity activity(system);
    activity.begin();
    EXPECT_EQ(logind.arguments, "('shutdown:sleep', 'Pellora', 'Recording a meeting', 'delay')");
    ASSERT_TRUE(logind.readEnd);
    char byte;
    EXPECT_EQ(read(logind.readEnd.get(), &byte, 1), -1);  // still held: nothing, but not closed
    EXPECT_EQ(errno, EAGAIN);
    activity.end();
    // Released: end-of-file once every copy of the write end is closed. The bus may still
    // hold the reply's copy for a moment after sending it, so wait for the hang-up.
    pollfd hangup{logind.readEnd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&hangup, 1, 10000), 1);
    EXPECT_EQ(read(logind.readEnd.get(), &byte, 1), 0);
  }
  g_test_dbus_down(bus.get());
}

}  // namespace
}  // namespace pellora
