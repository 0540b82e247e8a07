#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// Owners of core XCB values: replies, errors and events (malloc'ed by XCB) and the connection.
// The one place where their release calls are named; the X11 back end adds its server-side
// resources on top of these.
namespace pellora::xcb {

struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};
// A reply or error that XCB allocated with malloc.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Error = Reply<xcb_generic_error_t>;
using Event = Reply<xcb_generic_event_t>;

struct DisconnectDeleter {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, DisconnectDeleter>;

}  // namespace pellora::xcb
