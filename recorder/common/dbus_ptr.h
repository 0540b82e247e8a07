#pragma once

#include <dbus/dbus.h>

#include <memory>

// Owners of libdbus values: private connections, messages and errors. The one place where their
// release calls are named; every other file holds libdbus values through these.
namespace pellora::dbus {

struct ConnectionClose {
  // A private connection must be closed before its last reference goes.
  void operator()(DBusConnection* connection) const noexcept {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
// A connection opened with dbus_connection_open_private.
using PrivateConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
  void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct FreeMemory {
  void operator()(void* memory) const noexcept { dbus_free(memory); }
};
// Memory that libdbus allocated (dbus_message_marshal's blob).
template <class T>
using Memory = std::unique_ptr<T, FreeMemory>;

// A DBusError that frees itself.
class Error {
 public:
  Error() { dbus_error_init(&error_); }
  ~Error() { dbus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &error_; }
  bool isSet() const { return dbus_error_is_set(&error_) != 0; }

 private:
  DBusError error_;
};

}  // namespace pellora::dbus
