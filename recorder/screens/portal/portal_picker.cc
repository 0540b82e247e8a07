/*
 * Shows the ScreenCast dialog through a ScreenCast, starts a PortalVideo on the granted node and
 * waits for its first frame. That frame is stored in a file-wide map under the node id, after
 * which the picker tears down and reports the PickedWindow to its observer.
 * PortalWindowScreenshots later looks the id up from an idle callback, encodes the picture as a
 * JPEG and erases it, so each kept picture serves one screenshot. Cancellation, start failures and
 * the first-frame timeout all pass through ended(), which takes the observer first, so each
 * present() gives at most one answer.
 */
#include "recorder/screens/portal/portal_picker.h"

#include <map>
#include <string_view>
#include <utility>

#include "recorder/screens/image.h"
#include "recorder/screens/jpeg_writer.h"
#include "recorder/screens/stream_failure.h"

namespace pellora::portal {

namespace {

constexpr std::string_view kDomain = "pellora.screens.portal";

// Pictures the picker took, by the picked window's id, until the screenshot takes them.
// Main thread only.
std::map<uint32_t, std::shared_ptr<const PixelBuffer>>& keptPictures() {
  static std::map<uint32_t, std::shared_ptr<const PixelBuffer>> pictures;
  return pictures;
}

std::exception_ptr startFailure(std::string description) {
  return std::make_exception_ptr(StreamFailure(std::string(kDomain), -1, std::move(description)));
}

}  // namespace

void PortalWindowPicker::present(std::shared_ptr<Observer> observer) {
  // Presenting again drops any earlier timer, video and cast before the new request is made.
  release();
  observer_ = std::move(observer);
  CastRequest request;
  request.keepGrant = keepGrant_;
  // The command's own 120 s time-out answers first; this one only bounds a forgotten picker.
  request.answerTimeout = std::chrono::seconds(125);
  cast_ = std::make_unique<ScreenCast>(
      std::move(request), [this](CastGrant grant) { started(std::move(grant)); },
      [this](CastEnded end) { ended(std::move(end)); });
}

void PortalWindowPicker::dismiss() {
  release();
  observer_.reset();
}

void PortalWindowPicker::release() {
  frameTimer_.reset();
  video_.reset();
  cast_.reset();
}

void PortalWindowPicker::started(CastGrant grant) {
  picked_ = PickedWindow{};
  // The node's id names the window for the screenshot that follows; nothing else sees it.
  picked_.windowID = grant.stream.node;
  picked_.bundleIdentifier = grant.window.appId;
  picked_.restoreToken = grant.restoreToken;
  try {
    video_ = std::make_unique<PortalVideo>(
        std::move(grant.remote), grant.stream.node,
        PortalVideo::Callbacks{
            [this](std::shared_ptr<const PixelBuffer> frame) { firstFrame(std::move(frame)); },
            nullptr, [this](std::string description) { failed(std::move(description)); }});
  } catch (const StreamFailure& error) {
    return failed(error.description());
  }
  // The timer is armed only once the video exists; firstFrame's release() resets it, so it fires
  // only when no frame came within kFirstFrameTimeout (10 s).
  frameTimer_.reset(g_timeout_source_new_seconds(kFirstFrameTimeout.count()));
  g_source_set_callback(
      frameTimer_.get(),
      [](gpointer data) {
        static_cast<PortalWindowPicker*>(data)->failed("no picture of the window came within " +
                                                       std::to_string(kFirstFrameTimeout.count()) +
                                                       " s");
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(frameTimer_.get(), nullptr);
}

void PortalWindowPicker::firstFrame(std::shared_ptr<const PixelBuffer> frame) {
  picked_.contentRect = {0, 0, double(frame->width()), double(frame->height())};
  // A later pick of the same node id replaces a picture that was never taken.
  keptPictures()[picked_.windowID] = std::move(frame);
  // The observer is moved out before release(), so a failure or timer arriving afterwards finds no
  // observer and ended() returns quietly.
  const std::shared_ptr<Observer> observer = std::move(observer_);
  release();
  if (observer) observer->pickerDidPick(picked_);
}

void PortalWindowPicker::ended(CastEnded end) {
  const std::shared_ptr<Observer> observer = std::move(observer_);
  release();
  if (!observer) return;
  // Every reason other than cancelled, a time-out included, reaches the observer as a start
  // failure.
  if (end.why == CastEnded::Why::cancelled) {
    observer->pickerDidCancel();
  } else {
    observer->pickerDidFailToStart(startFailure(std::move(end.description)));
  }
}

void PortalWindowPicker::failed(std::string description) {
  ended(CastEnded{CastEnded::Why::failed, std::move(description)});
}

void PortalWindowScreenshots::captureImage(const PickedWindow& window,
                                           const ScreenshotConfiguration&, Completion done) {
  // The pair belongs to the idle source: the destroy notify deletes it after the single run,
  // whether or not the picture was found.
  auto* work = new std::pair<uint32_t, Completion>(window.windowID, std::move(done));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        // This runs from the default main loop, which matches keptPictures being main-thread only.
        auto& [id, completion] = *static_cast<std::pair<uint32_t, Completion>*>(data);
        std::optional<Image> image;
        std::exception_ptr failure;
        auto& pictures = keptPictures();
        if (const auto kept = pictures.find(id); kept != pictures.end()) {
          image = JpegWriter::image(*kept->second, kept->second->bounds());
          // The picture is erased after encoding, so a second screenshot of the same id fails with
          // "the window's picture is gone".
          pictures.erase(kept);
        }
        if (!image) {
          failure = std::make_exception_ptr(
              StreamFailure(std::string(kDomain), -1, "the window's picture is gone"));
        }
        completion(std::move(image), failure);
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::pair<uint32_t, Completion>*>(data); });
}

}  // namespace pellora::portal
