#pragma once

#include <cstdint>

// The X11 side of the module: a window that must never take the keyboard focus is one whose
// WM_HINTS input field is False and whose WM_PROTOCOLS lacks WM_TAKE_FOCUS (the ICCCM "No
// Input" model), so a window manager leaves the focus where it is when the window is clicked.
//
// Both calls go through one X connection per process, opened on first use and reopened if the
// server dropped it. They are safe to call from any thread (Node may run the module in several
// worker threads); calls are serialised on the connection's lock. No X error is ever printed:
// every request is checked and its error turned into a false result.
namespace velmiro {

// Both calls act only on a window of the calling process: its _NET_WM_PID, else (without that
// property) the pid of the X client that created it, is this process's. Any other window, and
// any handle that names no X window (a panel drawn natively on Wayland), answers false and is
// left untouched.

// Marks `window` as never taking the focus, keeping its other hints and protocols. False when
// no X server can be reached, the window does not exist (or vanished meanwhile) or is not this
// process's.
bool preventActivation(std::uint32_t window);

// Whether `window` has an input hint that is present and False. False when it cannot be read or
// is not this process's.
bool preventsActivation(std::uint32_t window);

}  // namespace velmiro
