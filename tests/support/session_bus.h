#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

#include "recorder/common/glib_ptr.h"

// Synchronous calls on the test session's bus, for the session helpers (wayland_session*.cc).
namespace pellora::testing::session_bus {

inline constexpr int kCallTimeoutMs = 10000;

// Throws std::runtime_error naming `what` and the error's message; takes the error.
[[noreturn]] void failWith(std::string_view what, GError* error);

// A connection of its own: the shared one would end the test process if the bus went away.
GObjectPtr<GDBusConnection> sessionBus();

// Calls a method and waits up to kCallTimeoutMs; throws when it fails.
GVariantPtr callSync(GDBusConnection* bus, const char* name, const std::string& path,
                     const char* interface, const char* method, GVariant* parameters,
                     const char* replyType = nullptr);

// Subscribes to the signal `interface`.`member` on `path` (from `sender`, any when null), runs
// `call`, and waits up to 20 s for the signal: answers its parameters, null when none came.
// Subscribed before the call, so an answer sent at once is not missed; an exception of `call`
// passes through.
GVariantPtr callAndAwaitSignal(GDBusConnection* bus, const char* sender, const char* interface,
                               const char* member, const std::string& path,
                               const std::function<void()>& call);

// The object path of a reply of type (o).
std::string objectPathOf(const GVariantPtr& reply);

}  // namespace pellora::testing::session_bus
