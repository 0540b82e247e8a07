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
  // A connection to the bus at `address`, authenticated and registered (its Hello answered)
  // within `timeout`; nothing when that does not happen in time (a bus daemon that is stopped
  // accepts the socket but never answers).
  static std::unique_ptr<LibdbusTransport> open(const std::string& address,
                                                std::chrono::milliseconds timeout);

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

}  // namespace pellora::atspi
