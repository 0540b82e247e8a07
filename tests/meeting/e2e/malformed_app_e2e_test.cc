// An application on the real accessibility bus that answers with wrong types, absurd child
// lists and endless nesting: each costs an element or a field, never the walk or the process.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <string_view>

#include "recorder/meeting/atspi/atspi_bus.h"
#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"
#include "recorder/meeting/meeting_tree_walker.h"

namespace pellora {
namespace {

using atspi::Element;
using atspi::ElementHash;

constexpr std::uint32_t kPanel = 39, kLabel = 29;

// Answers every method call itself, from GDBus's worker thread, whatever the object path.
class MalformedApp {
 public:
  explicit MalformedApp(const std::string& address) : connection_(atspi::connectBus(address)) {
    // Far more children than any walk takes (the back end keeps its cap of them), built
    // once so that answering stays quick. An empty bus name means "this application".
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
    for (int i = 0; i < 20000; ++i) {
      g_variant_builder_add(&builder, "(so)", "", ("/leaf/" + std::to_string(i)).c_str());
    }
    wide_ = adoptVariant(g_variant_new("(a(so))", &builder));
    if (connection_) {
      filter_ =
          g_dbus_connection_add_filter(connection_.get(), &MalformedApp::filter, this, nullptr);
    }
  }
  ~MalformedApp() {
    if (connection_) {
      g_dbus_connection_remove_filter(connection_.get(), filter_);
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
  }
  std::string name() const { return g_dbus_connection_get_unique_name(connection_.get()); }
  bool connected() const { return connection_ != nullptr; }

 private:
  // The reply body for `member` of the object at `path`, floating (the reply takes it over);
  // nullptr answers an empty reply.
  GVariant* answer(std::string_view path, std::string_view member) const {
    const auto children = [&](std::initializer_list<std::string> paths) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
      for (const std::string& child : paths) {
        g_variant_builder_add(&builder, "(so)", name_.c_str(), child.c_str());
      }
      return g_variant_new("(a(so))", &builder);
    };
    const auto titled = [](const char* title) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&builder, "{sv}", "Name", g_variant_new_string(title));
      return g_variant_new("(a{sv})", &builder);
    };
    const bool leaf = path.starts_with("/leaf/");
    if (member == "GetRole") {
      if (path == "/bad_role") return g_variant_new("(s)", "button");
      return g_variant_new("(u)", leaf || path == "/ok" || path == "/odd" ? kLabel : kPanel);
    }
    if (member == "GetState") return g_variant_new_parsed("([uint32 0, 0],)");
    if (member == "GetAll") {
      if (path == "/odd") return g_variant_new_parsed("({'Name': <42>},)");
      if (path == "/ok") return titled("Fine");
      return titled(std::string(path).c_str());
    }
    if (member == "GetAttributes") {
      if (path == "/odd") return g_variant_new_parsed("(['not', 'a', 'dictionary'],)");
      return g_variant_new_parsed("(@a{ss} {},)");
    }
    if (member == "GetChildren") {
      if (path == "/top") return children({"/bad_role", "/odd", "/ok", "/wide"});
      if (path == "/odd") return g_variant_new("(s)", "no children here");
      if (path == "/wide") {
        // A floating copy over the same serialised data: the reply takes it over.
        GBytes* bytes = g_variant_get_data_as_bytes(wide_.get());
        GVariant* copy = g_variant_new_from_bytes(G_VARIANT_TYPE("(a(so))"), bytes, TRUE);
        g_bytes_unref(bytes);
        return copy;
      }
      if (path.starts_with("/deep/")) {
        const int level = std::stoi(std::string(path.substr(6)));
        return children({"/deep/" + std::to_string(level + 1)});
      }
      return children({});
    }
    return nullptr;
  }

  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto& self = *static_cast<MalformedApp*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    if (self.name_.empty()) self.name_ = g_dbus_connection_get_unique_name(connection);
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    if (GVariant* body =
            self.answer(g_dbus_message_get_path(message), g_dbus_message_get_member(message))) {
      g_dbus_message_set_body(reply, body);
    }
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }

  GObjectPtr<GDBusConnection> connection_;
  GVariantPtr wide_;
  guint filter_ = 0;
  // Written once by the worker thread before any reply is built, read only there.
  std::string name_;
};

std::uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

WalkedWindows<Element> walk(atspi::AtspiMeetingAccessibility& bus, const Element& root,
                            MeetingWalkBudget budget) {
  MeetingTreeWalker<Element, ElementHash> walker(
      budget, [&](const Element& element) { return bus.elements().attributes(element); },
      monotonicNs);
  auto walked = walker.walk([&] { return std::vector<Element>{root}; }, false);
  bus.elements().finish();
  return walked;
}

TEST(MalformedApplication, BadRepliesCostOneElementOrFieldAndNeverTheWalk) {
  const auto address = atspi::findBusAddress();
  ASSERT_TRUE(address) << "run under scripts/test-env";
  MalformedApp app(*address);
  ASSERT_TRUE(app.connected());
  atspi::AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.connected());

  const auto walked = walk(bus, {app.name(), "/top"}, {60, 5000.0, 128});
  ASSERT_EQ(walked.windows.size(), 1u);
  const MeetingNode& top = walked.windows[0];
  // The element with a role of the wrong type is gone; its siblings stay, closing the gap.
  ASSERT_EQ(top.children.size(), 3u);
  EXPECT_EQ(top.children[0].role, "AXStaticText");
  EXPECT_EQ(top.children[0].title, std::nullopt);  // a number for a name
  EXPECT_TRUE(top.children[0].children.empty());   // a text for a child list
  EXPECT_EQ(top.children[1].title, "Fine");
  // Twenty thousand children: the walk reads what its node budget allows, then stops.
  EXPECT_EQ(top.children[2].title, "/wide");
  EXPECT_EQ(top.children[2].children.size(), 60u - 4u);
  EXPECT_EQ(top.children[2].children[0].title, "/leaf/0");
  EXPECT_EQ(walked.walk.nodes, 60);
  EXPECT_TRUE(walked.walk.truncated);

  // Nesting without end stops at the depth limit.
  const auto deep = walk(bus, {app.name(), "/deep/0"}, {4000, 5000.0, 20});
  EXPECT_EQ(deep.walk.nodes, 21);
  EXPECT_TRUE(deep.walk.truncated);
}

}  // namespace
}  // namespace pellora
