// An application for the end-to-end tests that answers AT-SPI calls with wrong types, absurd
// child lists and endless nesting. It connects to the accessibility bus (found as the back end
// finds it), prints its unique bus name, and answers until killed. A process of its own, so
// that building its replies never holds up the reading side's replies.
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "recorder/common/glib_ptr.h"
#include "recorder/meeting/atspi/atspi_bus.h"

namespace pellora {
namespace {

constexpr std::uint32_t kPanel = 39, kLabel = 29;

// A connection of its own to the bus at `address`; none when it cannot be opened.
GObjectPtr<GDBusConnection> connect(const std::string& address) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  GErrorPtr owned(error);
  return connection;
}

// Answers every method call itself, from GDBus's worker thread, whatever the object path.
class MalformedApp {
 public:
  explicit MalformedApp(const std::string& address) : connection_(connect(address)) {
    // Far more children than any walk takes (the back end keeps its cap of them), built
    // once so that answering stays quick. An empty bus name means "this application".
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
    for (int i = 0; i < 20000; ++i) {
      g_variant_builder_add(&builder, "(so)", "", ("/leaf/" + std::to_string(i)).c_str());
    }
    wide_ = adoptVariant(g_variant_new("(a(so))", &builder));
    if (connection_) {
      name_ = g_dbus_connection_get_unique_name(connection_.get());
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
      if (path == "/top") return children({"/bad_role", "/odd", "/ok"});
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

  // On GDBus's worker thread: hands every method call to the main thread, so building a
  // large reply there never holds up the worker's writing of the replies before it.
  static GDBusMessage* filter(GDBusConnection* /*connection*/, GDBusMessage* message,
                              gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    g_main_context_invoke(nullptr, &MalformedApp::reply,
                          new Call{static_cast<MalformedApp*>(data), message});
    return nullptr;
  }

  struct Call {
    MalformedApp* self;
    GDBusMessage* message;  // owned
  };

  // On the main thread.
  static gboolean reply(gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GDBusMessage* reply = g_dbus_message_new_method_reply(call->message);
    if (GVariant* body = call->self->answer(g_dbus_message_get_path(call->message),
                                            g_dbus_message_get_member(call->message))) {
      g_dbus_message_set_body(reply, body);
    }
    g_dbus_connection_send_message(call->self->connection_.get(), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(call->message);
    return G_SOURCE_REMOVE;
  }

  GObjectPtr<GDBusConnection> connection_;
  GVariantPtr wide_;
  guint filter_ = 0;
  std::string name_;
};

}  // namespace
}  // namespace pellora

int main() {
  const auto found = pellora::atspi::findBusAddress();
  if (found.address.empty()) return 1;
  pellora::MalformedApp app(found.address);
  if (!app.connected()) return 1;
  std::printf("%s\n", app.name().c_str());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
