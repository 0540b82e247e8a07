#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/common/dbus_ptr.h"
#include "recorder/meeting/meeting_clock.h"

namespace pellora::atspi {

// One method call as it leaves. Every call this back end makes takes at most one argument, a
// string.
struct OutgoingCall {
  std::string_view bus;
  std::string_view path;
  const char* interface = nullptr;
  const char* method = nullptr;
  const std::string* argument = nullptr;  // none when null
  // The bus may start the service the call is for (reading the accessibility tree never
  // starts a program).
  bool autoStart = false;
};

// What came back for one call.
struct IncomingReply {
  std::uint32_t serial = 0;
  // The method return or the error, as it came; its arguments are read straight from it.
  dbus::MessagePtr message;
  // The peer answered, with a reply or an error of its own; false for an error that only says
  // that no answer came.
  bool answered = false;
};

// The seam between the pipelined requests and the wire: one connection to the accessibility
// bus whose I/O runs on the calling thread, only inside these calls. The program's
// implementation is LibdbusTransport; tests script one in meeting/atspi/testing.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues a call; its serial (never 0), or 0 when it cannot be sent (the connection is gone,
  // or a name, path or argument is malformed).
  virtual std::uint32_t send(const OutgoingCall& call) = 0;
  // Writes what is queued and appends every reply that has arrived to `replies`, waiting
  // until `until` (on the clock of the requests that poll) for at least one. Returns early
  // when the connection is lost.
  virtual void poll(MeetingClock::time_point until, std::vector<IncomingReply>& replies) = 0;
  // False once the connection is lost; it never comes back.
  virtual bool connected() = 0;
};

}  // namespace pellora::atspi
