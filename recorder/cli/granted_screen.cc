/*
 * Drives the capture of one granted window on the main thread. refresh starts a stream through the
 * maker with the current token, and the stream's callbacks hold this object only weakly while they
 * feed token updates, titles, refusals and events back into it. receive passes on about one frame
 * per interval as a gray sample to the session, and it turns stops and suspensions into retire
 * calls and back-off bookkeeping. Ended streams wait in retired_ until the next refresh or stop.
 * Each change that affects the listing reaches changed through notify.
 */
#include "recorder/cli/granted_screen.h"

#include <utility>

#include "recorder/screens/gray_sample.h"
#include "recorder/screens/stream_failure.h"

namespace pellora {

// The constructor is private and called through new, since make_shared cannot reach it; the object
// must be owned by a shared_ptr so that weak_from_this works in start.
std::shared_ptr<GrantedScreen> GrantedScreen::make(std::string token, GrantedStreamMaker maker,
                                                   int64_t intervalMs, SessionClock& clock,
                                                   std::weak_ptr<ScreenWatchReceiver> session,
                                                   ScreenSink sink) {
  return std::shared_ptr<GrantedScreen>(new GrantedScreen(
      std::move(token), std::move(maker), intervalMs, clock, std::move(session), std::move(sink)));
}

GrantedScreen::GrantedScreen(std::string token, GrantedStreamMaker maker, int64_t intervalMs,
                             SessionClock& clock, std::weak_ptr<ScreenWatchReceiver> session,
                             ScreenSink sink)
    : token_(std::move(token)),
      maker_(std::move(maker)),
      intervalMs_(intervalMs),
      clock_(clock),
      session_(std::move(session)),
      sink_(std::move(sink)) {}

// No window is listed while no stream runs or before a frame gave a positive size; because retire
// zeroes the size, a failed capture drops out of the listing.
std::optional<ScreenTargetWindow> GrantedScreen::target() const {
  if (!stream_ || width_ <= 0 || height_ <= 0) return std::nullopt;
  return ScreenTargetWindow{kGrantedWindowID, title_, width_, height_};
}

void GrantedScreen::refresh() {
  // This runs before the early returns, so a stopped, refused or unsupported object still frees
  // the stream that ended. Here it is outside any stream callback.
  retired_.reset();
  if (isStopped_ || isRefused_ || isUnsupported_ || stream_) return;
  if (retries_.isWaiting(kGrantedWindowID, clock_.uptimeSeconds())) return;
  start();
}

void GrantedScreen::stop() {
  // The token, refused and event callbacks check this flag and return early, so events still
  // queued do nothing. The started callback only stores the title.
  isStopped_ = true;
  holdTimer_.reset();
  stream_.reset();
  retired_.reset();
}

void GrantedScreen::start() {
  const std::weak_ptr<GrantedScreen> weak = weak_from_this();
  GrantedWindowEvents events;
  // receive() passes on one frame per interval; pictures in between need not be read at all.
  events.frameSpacing = std::chrono::milliseconds(intervalMs_);
  events.token = [weak](std::string token) {
    const auto self = weak.lock();
    if (!self || self->isStopped_) return;
    // At once: the token started with is spent, and the desktop application keeps the newest.
    self->token_ = token;
    self->sink_.emit(ScreenGrantMessage{self->clock_.uptimeSeconds(), std::move(token)});
  };
  events.started = [weak](std::optional<std::string> title) {
    if (const auto self = weak.lock()) self->title_ = std::move(title);
  };
  events.refused = [weak] {
    const auto self = weak.lock();
    if (!self || self->isStopped_) return;
    self->sink_.log("watch-screen: the desktop did not grant the window again");
    self->isRefused_ = true;
    self->holdTimer_.reset();
    self->retire();
    self->notify();
  };
  events.event = [weak](StreamEvent event) {
    if (const auto self = weak.lock(); self && !self->isStopped_) self->receive(std::move(event));
  };
  // A missing maker and a maker that returns null are treated alike. isUnsupported_ then makes
  // every later refresh return without a retry.
  stream_ = maker_ ? maker_(token_, std::move(events)) : nullptr;
  if (!stream_) {
    isUnsupported_ = true;
    sink_.log("watch-screen: --grant is for a Wayland session; watching without it");
    return;
  }
  // Only the very first capture arms the hold timer; retries return here, so isFirstStarting stays
  // false for them.
  if (std::exchange(hasStarted_, true)) return;
  holdTimer_ = clock_.after(kGrantedFirstStartHold, [weak] {
    const auto self = weak.lock();
    if (!self || self->isStopped_) return;
    self->holdTimer_.reset();
    self->notify();
  });
}

void GrantedScreen::receive(StreamEvent event) {
  if (!stream_) return;
  if (auto* frame = std::get_if<StreamFrame>(&event)) {
    // A frame without a buffer is ignored entirely and does not count as a recovery for the
    // back-off.
    if (!frame->buffer) return;
    retries_.recovered(kGrantedWindowID);
    holdTimer_.reset();
    // This is read before the size is updated, so the first frame of a capture always notifies,
    // because width_ and height_ are still 0.
    const bool listed = target().has_value();
    const bool resized = frame->content.width != width_ || frame->content.height != height_;
    const bool resumed = isSuspended_;
    width_ = frame->content.width;
    height_ = frame->content.height;
    isSuspended_ = false;
    // The listing goes first: the session takes frames of listed windows only.
    if (!listed || resized || resumed) notify();
    // A little slack, so that a frame due at the interval is not dropped for jitter.
    if (!resized && !resumed && lastFrameTime_ &&
        frame->t - *lastFrameTime_ < 0.9 * double(intervalMs_) / 1000) {
      return;
    }
    lastFrameTime_ = frame->t;
    const std::optional<GraySample::Bytes> gray =
        GraySample::sample(*frame->buffer, frame->content);
    // lastFrameTime_ is already updated here, so if sampling fails the next frame inside the
    // interval is still dropped.
    if (!gray) return;
    if (const auto session = session_.lock()) {
      session->frame(kGrantedWindowID, frame->t, *gray, *frame);
    }
    return;
  }
  if (const auto* stopped = std::get_if<StreamStopped>(&event)) {
    sink_.log("watch-screen: a stream failed: " +
              StreamFailure::describe(stopped->failure, "the capture ended"));
    holdTimer_.reset();
    retire();
    // The warning is emitted only when retries_.failed answers true for this failure; notify
    // follows either way, since the target was cleared.
    if (retries_.failed(kGrantedWindowID, clock_.uptimeSeconds())) {
      sink_.emit(WarningMessage{"screen_stream_failed",
                                "Not watching a window: the window could not be captured.",
                                std::nullopt});
    }
    notify();
    return;
  }
  // Any other event is taken as a suspension. The next frame clears it, notifies and bypasses the
  // throttle.
  isSuspended_ = true;
  if (const auto session = session_.lock()) session->suspended(kGrantedWindowID);
  notify();
}

void GrantedScreen::retire() {
  // The stream is moved aside rather than destroyed, because retire runs inside the stream's own
  // callbacks.
  retired_ = std::move(stream_);
  width_ = 0;
  height_ = 0;
  isSuspended_ = false;
}

void GrantedScreen::notify() {
  // changed may be left unset.
  if (changed) changed();
}

}  // namespace pellora
