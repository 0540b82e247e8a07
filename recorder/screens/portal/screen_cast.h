#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/common/unique_fd.h"
#include "recorder/screens/portal/portal_responses.h"

// A client of the desktop's org.freedesktop.portal.ScreenCast for one window: CreateSession,
// SelectSources (window sources only, one of them), Start (the desktop's dialog unless a
// restore token is honoured), then OpenPipeWireRemote. Everything runs on the GLib default
// main context, on the main thread; callbacks never run from inside a call into this class.
namespace pellora::portal {

struct CastRequest {
  bool keepGrant = false;                   // persist_mode 2: the desktop remembers the choice
  std::optional<std::string> restoreToken;  // a choice remembered before
  // Calls that show the person nothing; Start may show the dialog and has its own.
  std::chrono::milliseconds stepTimeout{10'000};
  std::chrono::milliseconds answerTimeout{120'000};
};

// A started cast: the stream, the desktop's new restore token (single-use tokens: the one
// asked with is spent), what the permission store (and, for a window it names by the
// compositor's id, the window manager) says of the window, and the PipeWire connection that may
// see the stream's node.
struct CastGrant {
  CastStream stream;
  std::optional<std::string> restoreToken;
  GrantedWindow window;
  UniqueFd remote;
};

struct CastEnded {
  enum class Why {
    cancelled,  // the person cancelled the dialog
    timedOut,   // a request had no answer in time
    failed,     // no portal, no window sources, an error, or the desktop ended the session
  };
  Why why = Why::failed;
  std::string description;
};

class ScreenCast {
 public:
  using Started = std::function<void(CastGrant)>;
  using Ended = std::function<void(CastEnded)>;

  // Starts at once. Before the cast starts, exactly one of `started` and `ended` runs; after
  // `started`, `ended` runs once more at most, when the desktop closes the session (the person
  // stopped sharing). Neither runs after `close` or destruction.
  ScreenCast(CastRequest request, Started started, Ended ended);
  // Closes the session.
  ~ScreenCast();
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // Withdraws the outstanding request and closes the portal session (its dialog goes away);
  // the messages are written to the bus before this returns, so the process may exit next.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellora::portal
