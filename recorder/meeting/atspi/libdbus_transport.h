#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "recorder/common/dbus_ptr.h"
#include "recorder/meeting/atspi/atspi_transport.h"

namespace pellora::atspi {

// A private libdbus connection to a bus, its I/O done on the calling thread inside send() and
// poll() and nowhere else: no worker thread wakes, allocates or hands a reply over, which is
// what a call costs us on GDBus. Signals are dropped unread (no match rule is ever added).
// Its waits are real: their time is MeetingClock::steady()'s. One thread (the caller's, the
// main thread in the program).
class LibdbusTransport final : public Transport {
 public:
  // A connection, or why there is none, in words for people: libdbus's own (an address that
  // cannot be reached), the bus's error, or that the bus did not answer in time.
  struct Opened {
    std::unique_ptr<LibdbusTransport> transport;
    std::string failure;
  };
  // A connection to the bus at `address`, authenticated and registered (its Hello answered)
  // within `timeout`; none when that does not happen in time (a bus daemon that is stopped
  // accepts the socket but never answers).
  static Opened open(const std::string& address, std::chrono::milliseconds timeout);

  // Sends `call` and waits until `deadline` for what comes back: the method return or an
  // error; nothing when no answer came in time or the connection closed. Replies to other
  // calls that come meanwhile are dropped, so it is for a connection's first calls only.
  dbus::MessagePtr callAndWait(const OutgoingCall& call, MeetingClock::time_point deadline);

  std::uint32_t send(const OutgoingCall& call) override;
  void poll(MeetingClock::time_point until, std::vector<IncomingReply>& replies) override;
  bool connected() override;

 private:
  explicit LibdbusTransport(dbus::PrivateConnectionPtr connection)
      : connection_(std::move(connection)) {}
  // Takes every message already read; true when one of them was a reply.
  bool drain(std::vector<IncomingReply>& replies);

  dbus::PrivateConnectionPtr connection_;
};

// The name and text of an error reply, for people ("org.freedesktop.DBus.Error.ServiceUnknown:
// The name org.a11y.Bus was not provided by any .service files").
std::string errorText(DBusMessage* error);

}  // namespace pellora::atspi
