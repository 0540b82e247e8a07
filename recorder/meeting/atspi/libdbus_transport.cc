#include "recorder/meeting/atspi/libdbus_transport.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pellora::atspi {

namespace {

// Errors that say nothing about the question: no answer came (in time, or at all).
bool isNoAnswer(const char* name) {
  if (name == nullptr) return true;
  const std::string_view error(name);
  return error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT ||
         error == DBUS_ERROR_TIMED_OUT || error == DBUS_ERROR_DISCONNECTED ||
         error == DBUS_ERROR_NO_MEMORY;
}

GVariant* toVariant(DBusMessageIter* iter);

// The values from `iter` to its end; false when one of them cannot be converted.
bool collect(DBusMessageIter* iter, std::vector<GVariant*>& values) {
  while (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INVALID) {
    GVariant* value = toVariant(iter);
    if (value == nullptr) return false;
    values.push_back(g_variant_ref_sink(value));
    dbus_message_iter_next(iter);
  }
  return true;
}

void release(std::vector<GVariant*>& values) {
  for (GVariant* value : values) g_variant_unref(value);
  values.clear();
}

template <class T>
T basic(DBusMessageIter* iter) {
  T value{};
  dbus_message_iter_get_basic(iter, &value);
  return value;
}

// The value at `iter` as a floating GVariant; nullptr for what GVariant cannot hold here (file
// descriptors). libdbus has validated the message: strings are UTF-8, paths and signatures
// well-formed, so the GVariant constructors never reject them.
GVariant* toVariant(DBusMessageIter* iter) {
  switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_BYTE:
      return g_variant_new_byte(basic<unsigned char>(iter));
    case DBUS_TYPE_BOOLEAN:
      return g_variant_new_boolean(basic<dbus_bool_t>(iter) != 0);
    case DBUS_TYPE_INT16:
      return g_variant_new_int16(basic<dbus_int16_t>(iter));
    case DBUS_TYPE_UINT16:
      return g_variant_new_uint16(basic<dbus_uint16_t>(iter));
    case DBUS_TYPE_INT32:
      return g_variant_new_int32(basic<dbus_int32_t>(iter));
    case DBUS_TYPE_UINT32:
      return g_variant_new_uint32(basic<dbus_uint32_t>(iter));
    case DBUS_TYPE_INT64:
      return g_variant_new_int64(basic<dbus_int64_t>(iter));
    case DBUS_TYPE_UINT64:
      return g_variant_new_uint64(basic<dbus_uint64_t>(iter));
    case DBUS_TYPE_DOUBLE:
      return g_variant_new_double(basic<double>(iter));
    case DBUS_TYPE_STRING:
      return g_variant_new_string(basic<const char*>(iter));
    case DBUS_TYPE_OBJECT_PATH:
      return g_variant_new_object_path(basic<const char*>(iter));
    case DBUS_TYPE_SIGNATURE:
      return g_variant_new_signature(basic<const char*>(iter));
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter inner;
      dbus_message_iter_recurse(iter, &inner);
      GVariant* value = toVariant(&inner);
      return value != nullptr ? g_variant_new_variant(value) : nullptr;
    }
    case DBUS_TYPE_ARRAY: {
      dbus::Memory<char> signature(dbus_message_iter_get_signature(iter));
      DBusMessageIter inner;
      dbus_message_iter_recurse(iter, &inner);
      std::vector<GVariant*> values;
      GVariant* array = nullptr;
      if (collect(&inner, values)) {
        // The element type from the array's own signature, so empty arrays keep theirs.
        array =
            g_variant_new_array(G_VARIANT_TYPE(signature.get() + 1), values.data(), values.size());
      }
      release(values);
      return array;
    }
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY: {
      const bool entry = dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_DICT_ENTRY;
      DBusMessageIter inner;
      dbus_message_iter_recurse(iter, &inner);
      std::vector<GVariant*> values;
      GVariant* result = nullptr;
      if (collect(&inner, values)) {
        result =
            entry ? (values.size() == 2 ? g_variant_new_dict_entry(values[0], values[1]) : nullptr)
                  : g_variant_new_tuple(values.data(), values.size());
      }
      release(values);
      return result;
    }
    default:
      return nullptr;
  }
}

// The arguments of a message as one tuple; nullptr when one cannot be converted.
GVariantPtr bodyOf(DBusMessage* message) {
  DBusMessageIter iter;
  std::vector<GVariant*> values;
  GVariantPtr body;
  if (!dbus_message_iter_init(message, &iter) || collect(&iter, values)) {
    body = adoptVariant(g_variant_new_tuple(values.data(), values.size()));
  }
  release(values);
  return body;
}

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just short of its time and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

std::unique_ptr<LibdbusTransport> LibdbusTransport::open(const std::string& address,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  dbus::Error error;
  // Connects the socket only; authentication runs inside the I/O below, under the deadline.
  dbus::PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
  if (!connection) return nullptr;
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  std::unique_ptr<LibdbusTransport> transport(new LibdbusTransport(std::move(connection)));
  const std::uint32_t hello =
      transport->send({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello", nullptr});
  if (hello == 0) return nullptr;
  std::vector<IncomingReply> replies;
  while (Clock::now() < deadline && transport->connected()) {
    transport->poll(deadline, replies);
    for (const IncomingReply& reply : replies) {
      if (reply.serial == hello) return reply.body ? std::move(transport) : nullptr;
    }
    replies.clear();
  }
  return nullptr;
}

std::uint32_t LibdbusTransport::send(const OutgoingCall& call) {
  if (!connected()) return 0;
  const std::string bus(call.bus);
  const std::string path(call.path);
  // Names and paths come from other applications' replies: libdbus would abort the process on
  // a malformed one, so each is checked first.
  if (!dbus_validate_bus_name(bus.c_str(), nullptr) || !dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_interface(call.interface, nullptr) ||
      !dbus_validate_member(call.method, nullptr)) {
    return 0;
  }
  dbus::MessagePtr message(
      dbus_message_new_method_call(bus.c_str(), path.c_str(), call.interface, call.method));
  if (!message) return 0;
  dbus_message_set_auto_start(message.get(), FALSE);
  if (call.parameters != nullptr) {
    if (!g_variant_is_of_type(call.parameters, G_VARIANT_TYPE_TUPLE)) return 0;
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    for (gsize i = 0; i < g_variant_n_children(call.parameters); ++i) {
      GVariantPtr child(g_variant_get_child_value(call.parameters, i));
      if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_STRING)) return 0;
      const char* text = g_variant_get_string(child.get(), nullptr);
      if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text)) return 0;
    }
  }
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(connection_.get(), message.get(), &serial)) return 0;
  return serial;
}

bool LibdbusTransport::drain(std::vector<IncomingReply>& replies) {
  bool any = false;
  while (dbus::MessagePtr message{dbus_connection_pop_message(connection_.get())}) {
    const int type = dbus_message_get_type(message.get());
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
    IncomingReply reply;
    reply.serial = dbus_message_get_reply_serial(message.get());
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      reply.body = bodyOf(message.get());
      reply.answered = true;
    } else {
      reply.answered = !isNoAnswer(dbus_message_get_error_name(message.get()));
    }
    replies.push_back(std::move(reply));
    any = true;
  }
  return any;
}

void LibdbusTransport::poll(MeetingClock::time_point until, std::vector<IncomingReply>& replies) {
  if (drain(replies)) {
    // Write what is queued and take what is already in, without waiting.
    dbus_connection_read_write(connection_.get(), 0);
    drain(replies);
    return;
  }
  for (;;) {
    // One read or write, waiting at most until `until`; false once disconnected.
    const bool open = dbus_connection_read_write(connection_.get(), millisecondsUntil(until));
    if (drain(replies) || !open || Clock::now() >= until) return;
  }
}

bool LibdbusTransport::connected() {
  return dbus_connection_get_is_connected(connection_.get()) != 0;
}

}  // namespace pellora::atspi
