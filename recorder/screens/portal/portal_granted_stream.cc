/*
 * Runs a portal cast restored from a saved token and, once it is granted, builds a PortalVideo
 * whose frames, pauses and failures reach the GrantedWindowEvents as stream events. isRunning_
 * separates a refusal before the grant from a failure after it. isOver_ makes the first ending the
 * only one reported and silences frames from then on. release() drops the video before closing the
 * cast.
 */
#include "recorder/screens/portal/portal_granted_stream.h"

#include <string_view>
#include <utility>

#include "recorder/screens/sample_attachments.h"
#include "recorder/screens/stream_failure.h"

namespace pellora::portal {

namespace {
constexpr std::string_view kDomain = "pellora.screens.portal";
}  // namespace

PortalGrantedStream::PortalGrantedStream(std::string token, GrantedWindowEvents events)
    : events_(std::move(events)) {
  CastRequest request;
  // The desktop answers the token to use next only for a choice it is asked to keep.
  request.keepGrant = true;
  request.restoreToken = std::move(token);
  cast_ = std::make_unique<ScreenCast>(
      std::move(request), [this](CastGrant grant) { started(std::move(grant)); },
      [this](CastEnded end) { ended(std::move(end)); });
}

PortalGrantedStream::~PortalGrantedStream() { release(); }

void PortalGrantedStream::release() {
  video_.reset();
  if (cast_) cast_->close();
  cast_.reset();
}

void PortalGrantedStream::started(CastGrant grant) {
  isRunning_ = true;
  // A grant that carries no restore token leaves the token callback uncalled.
  if (grant.restoreToken && events_.token) events_.token(*grant.restoreToken);
  if (events_.started) events_.started(grant.window.title);
  try {
    video_ = std::make_unique<PortalVideo>(
        std::move(grant.remote), grant.stream.node,
        PortalVideo::Callbacks{
            [this](std::shared_ptr<const PixelBuffer> buffer) {
              if (isOver_ || !events_.event) return;
              // Each frame reports the buffer's full bounds, at origin 0,0, as its content.
              const PixelRect content = buffer->bounds();
              events_.event(StreamFrame{monotonicSeconds(), std::move(buffer), content});
            },
            [this](bool paused) {
              // A resumed capture shows itself by its next frame.
              if (paused && !isOver_ && events_.event) events_.event(StreamSuspended{});
            },
            [this](std::string description) { failed(std::move(description)); }},
        events_.frameSpacing);
  } catch (const StreamFailure& error) {
    // A PortalVideo that cannot be built ends the stream the same way as a later failure does.
    failed(error.description());
  }
}

void PortalGrantedStream::ended(CastEnded end) {
  if (isOver_) return;
  // Cancelled or timed out before any grant counts as the person declining, and refused is called
  // rather than a StreamStopped being sent; once the cast has started, those same reasons are
  // reported as a failure.
  if (!isRunning_ &&
      (end.why == CastEnded::Why::cancelled || end.why == CastEnded::Why::timedOut)) {
    isOver_ = true;
    release();
    if (events_.refused) events_.refused();
    return;
  }
  failed(std::move(end.description));
}

void PortalGrantedStream::failed(std::string description) {
  if (isOver_) return;
  isOver_ = true;
  // isOver_ is set and everything is released before the event goes out, so no frame event can
  // follow the StreamStopped.
  release();
  if (events_.event) {
    events_.event(StreamStopped{
        std::make_exception_ptr(StreamFailure(std::string(kDomain), -1, std::move(description)))});
  }
}

}  // namespace pellora::portal
