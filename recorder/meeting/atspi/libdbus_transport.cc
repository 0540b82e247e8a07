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

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just short of its time and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

LibdbusTransport::Opened LibdbusTransport::open(const std::string& address,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  dbus::Error error;
  // Connects the socket only; authentication runs inside the I/O below, under the deadline.
  dbus::PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
  if (!connection) return {nullptr, error.isSet() ? error.get()->message : "no connection"};
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  std::unique_ptr<LibdbusTransport> transport(new LibdbusTransport(std::move(connection)));
  const dbus::MessagePtr hello = transport->callAndWait(
      {DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"}, deadline);
  if (!hello) {
    return {nullptr, transport->connected()
                         ? "no answer within " + std::to_string(timeout.count()) + " ms"
                         : std::string("the bus closed the connection")};
  }
  if (dbus_message_get_type(hello.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return {nullptr, errorText(hello.get())};
  }
  return {std::move(transport), {}};
}

dbus::MessagePtr LibdbusTransport::callAndWait(const OutgoingCall& call,
                                               MeetingClock::time_point deadline) {
  const std::uint32_t serial = send(call);
  if (serial == 0) return nullptr;
  std::vector<IncomingReply> replies;
  while (Clock::now() < deadline && connected()) {
    poll(deadline, replies);
    for (IncomingReply& reply : replies) {
      if (reply.serial == serial) return std::move(reply.message);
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
      !dbus_validate_member(call.method, nullptr) ||
      (call.argument != nullptr && !dbus_validate_utf8(call.argument->c_str(), nullptr))) {
    return 0;
  }
  dbus::MessagePtr message(
      dbus_message_new_method_call(bus.c_str(), path.c_str(), call.interface, call.method));
  if (!message) return 0;
  dbus_message_set_auto_start(message.get(), call.autoStart);
  if (call.argument != nullptr) {
    const char* text = call.argument->c_str();
    if (!dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
      return 0;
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
    reply.answered = type == DBUS_MESSAGE_TYPE_METHOD_RETURN ||
                     !isNoAnswer(dbus_message_get_error_name(message.get()));
    reply.message = std::move(message);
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

std::string errorText(DBusMessage* error) {
  const char* name = dbus_message_get_error_name(error);
  const char* text = nullptr;
  // The text is the error's first argument, when it has one.
  if (!dbus_message_get_args(error, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
    text = nullptr;
  }
  std::string words = name != nullptr ? name : "an error";
  if (text != nullptr && *text != '\0') words += std::string(": ") + text;
  return words;
}

}  // namespace pellora::atspi
