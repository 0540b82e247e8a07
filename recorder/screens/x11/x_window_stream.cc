/*
 * Streams a window's frames by joining Composite redirection, through WindowReader, with Damage
 * reports and the window's structure and property events. start asks for the events, redirects the
 * window, creates the damage object and joins the connection's listeners. handle turns damage,
 * configure and map events into the dirty flag, and wantFrame schedules deliverFrame no sooner
 * than one interval after the last frame. Minimising suspends the stream, and a return to viewable
 * resumes it with a fresh frame; a closed window or a failed read that is not a minimise stops it.
 * Posted callbacks check the shared alive flag, so they do nothing once the stream is gone.
 */
#include "recorder/screens/x11/x_window_stream.h"

#include <xcb/damage.h>

#include <cmath>

#include "recorder/screens/sample_attachments.h"
#include "recorder/screens/stream_failure.h"

namespace pellora::x11 {

XWindowStream::XWindowStream(Connection& connection, const ShareableWindow& window,
                             int32_t intervalMs, EventHandler onEvent)
    : WindowStream(window, intervalMs),
      connection_(connection),
      onEvent_(std::move(onEvent)),
      intervalMs_(intervalMs),
      reader_(connection, window.windowID) {}

XWindowStream::~XWindowStream() {
  *alive_ = false;
  release();
}

void XWindowStream::start(std::function<void(std::exception_ptr)> done) {
  xcb_connection_t* c = connection_.raw();
  const xcb_window_t window = windowID();
  std::exception_ptr failed;
  try {
    if (connection_.lost()) throw captureFailure("the display connection", nullptr);
    if (!connection_.hasDamage()) throw captureFailure("finding Damage", nullptr);
    // Events first, so that nothing that happens after the checks below goes unseen. The
    // mask is this client's own; other clients' masks on the window are untouched.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb::Error error(xcb_request_check(
        c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask)));
    if (error) throw captureFailure("watching the window", error.get());
    reader_.redirect();
    const uint32_t damage = xcb_generate_id(c);
    error.reset(xcb_request_check(
        c, xcb_damage_create_checked(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (error) throw captureFailure("tracking the window's changes", error.get());
    damage_ = DamageId(c, damage);
    connection_.addListener(this);
    running_ = true;
  } catch (...) {
    failed = std::current_exception();
    release();
  }
  // done never runs inside start itself; it always comes from the main context, with the failure
  // or null.
  later([alive = alive_, this, done = std::move(done), failed] {
    // A window minimised already is reported before the start completes, so that its owner
    // knows the state when it first lists the window.
    if (!failed && *alive) checkHidden();
    done(failed);
    // A stop between start and this callback leaves running_ false, so no first frame is read.
    if (failed || !*alive || !running_) return;
    // The first frame after a start comes whether or not Damage has anything to say.
    if (!suspended_) {
      dirty_ = true;
      wantFrame();
    }
  });
}

void XWindowStream::stop(std::function<void()> done) {
  release();
  later(std::move(done));
}

void XWindowStream::release() {
  running_ = false;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  connection_.removeListener(this);
  damage_.reset();
  reader_.reset();
}

void XWindowStream::handle(const xcb_generic_event_t& event) {
  const xcb_window_t window = windowID();
  // Masking 0x7f drops the bit that marks an event sent by another client, so it is handled like
  // one from the server.
  const uint8_t type = event.response_type & 0x7f;
  if (type == connection_.damageEventBase() + XCB_DAMAGE_NOTIFY) {
    const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    // Every listener sees every damage event on the connection; matching the id keeps each stream
    // to its own damage object.
    if (notify.damage != damage_.get() || suspended_) return;
    dirty_ = true;
    wantFrame();
    return;
  }
  switch (type) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (configure.window != window) return;
      // A new size is a new pixmap; the frame after it has the new size.
      reader_.dropPixmap();
      if (suspended_) return;
      dirty_ = true;
      wantFrame();
      return;
    }
    case XCB_MAP_NOTIFY: {
      if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window != window) return;
      reader_.dropPixmap();
      checkHidden();
      if (suspended_) return;
      dirty_ = true;
      wantFrame();
      return;
    }
    // No frame is asked for here; a later map or state change brings frames back through
    // checkHidden.
    case XCB_UNMAP_NOTIFY:
      if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window != window) return;
      reader_.dropPixmap();
      checkHidden();
      return;
    case XCB_PROPERTY_NOTIFY: {
      const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (property.window != window) return;
      if (property.atom == connection_.atom(Atom::netWmState) ||
          property.atom == connection_.atom(Atom::wmState)) {
        checkHidden();
      }
      return;
    }
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window != window) return;
      stopWith(std::make_exception_ptr(
          StreamFailure(std::string(kCaptureDomain), 0, "the window was closed")));
      return;
    default:
      return;
  }
}

bool XWindowStream::isHidden() {
  const xcb_window_t window = windowID();
  // Hidden when _NET_WM_STATE lists the hidden atom, or when WM_STATE's first value is the ICCCM
  // iconic state 3.
  const std::vector<uint32_t> state =
      connection_.cardinals(window, connection_.atom(Atom::netWmState), XCB_ATOM_ATOM);
  for (uint32_t atom : state) {
    if (atom == connection_.atom(Atom::netWmStateHidden)) return true;
  }
  const xcb_atom_t wmState = connection_.atom(Atom::wmState);
  const std::vector<uint32_t> icccm = connection_.cardinals(window, wmState, wmState);
  constexpr uint32_t kIconic = 3;
  return !icccm.empty() && icccm[0] == kIconic;
}

void XWindowStream::checkHidden() {
  if (!running_) return;
  const bool hidden = isHidden();
  // Suspending clears dirty_ and cancels any pending timer, so no frame of a minimised window is
  // read or delivered.
  if (hidden && !suspended_) {
    suspended_ = true;
    dirty_ = false;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    reader_.dropPixmap();
    const EventHandler handler = onEvent_;  // the owner may drop this stream while handling
    handler(StreamSuspended{});
    return;
  }
  if (!hidden && suspended_) {
    xcb_connection_t* c = connection_.raw();
    xcb::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowID()), nullptr));
    // A window whose state no longer says hidden but that is not viewable yet stays suspended; its
    // MapNotify calls checkHidden again.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return;
    suspended_ = false;
    dirty_ = true;
    wantFrame();
  }
}

void XWindowStream::wantFrame() {
  // A pending timer already covers this change: dirty_ stays set and the one scheduled read picks
  // it up.
  if (!running_ || suspended_ || !dirty_ || timer_ != 0) return;
  // With the last frame at 10.0 s, a 100 ms interval and now 10.03 s, wait is 0.07 s and the timer
  // fires in 70 ms; the initial lastFrameAt_ of -1e9 makes the first wait negative, hence 0 ms.
  const double wait = lastFrameAt_ + intervalMs_ / 1000.0 - monotonicSeconds();
  // Rounding up keeps the timer from firing before the interval ends: a wait of 0.0701 s becomes
  // 71 ms, not 70.
  const unsigned ms = wait <= 0 ? 0 : static_cast<unsigned>(std::ceil(wait * 1000));
  timer_ = afterMs(ms, [alive = alive_, this] {
    if (!*alive) return;
    timer_ = 0;
    deliverFrame();
  });
}

void XWindowStream::deliverFrame() {
  if (!running_ || suspended_ || !dirty_) return;
  dirty_ = false;
  // Changes from here on are reported again, so none is lost between this read and the next.
  xcb_damage_subtract(connection_.raw(), damage_.get(), XCB_NONE, XCB_NONE);
  std::shared_ptr<const PixelBuffer> buffer;
  try {
    buffer = reader_.read();
  } catch (...) {
    const std::exception_ptr failed = std::current_exception();
    // A window minimised since the last event is not a failure.
    checkHidden();
    // When checkHidden has just suspended the stream, the read failure is dropped and the stream
    // waits to resume.
    if (!suspended_) stopWith(failed);
    return;
  }
  lastFrameAt_ = monotonicSeconds();
  const EventHandler handler = onEvent_;  // the owner may drop this stream while handling
  handler(StreamFrame{lastFrameAt_, buffer, buffer->bounds()});
}

void XWindowStream::stopWith(std::exception_ptr failed) {
  // Only the first stop of a run reports, so a destroy followed by a failing read yields one
  // StreamStopped.
  if (!running_) return;
  release();
  // The handler is copied into the callback, so the event is still delivered after release, unless
  // the stream has been destroyed by then.
  later([alive = alive_, handler = onEvent_, failed] {
    if (*alive) handler(StreamStopped{failed});
  });
}

std::unique_ptr<WindowStream> XWindowStreamMaker::makeStream(const ShareableWindow& window,
                                                             int32_t intervalMs,
                                                             WindowStream::EventHandler onEvent) {
  Connection* connection = Connection::get();
  // Connection::get gives null when no X display is available.
  if (connection == nullptr) {
    throw StreamFailure(std::string(kCaptureDomain), -1, "there is no X display");
  }
  return std::make_unique<XWindowStream>(*connection, window, intervalMs, std::move(onEvent));
}

}  // namespace pellora::x11
