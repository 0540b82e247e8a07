#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "recorder/screens/pixel_buffer.h"
#include "recorder/screens/pixel_rect.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/stream_event.h"

namespace pellora {

// max(1, round(points × scale)) per side, halves away from zero: a capture is never 0 wide.
PixelSize captureSize(double widthPoints, double heightPoints, double scale);

// How a window stream captures: fixed BGRA pixels at the window's pixel size, no cursor, no
// audio, at most one frame per watch interval, three frames in flight.
struct StreamConfiguration {
  int32_t width = 1;
  int32_t height = 1;
  uint32_t pixelFormat = kPixelFormatBGRA;
  bool showsCursor = false;
  bool capturesAudio = false;
  int32_t minimumFrameIntervalMs = 0;
  int32_t queueDepth = 3;

  bool operator==(const StreamConfiguration&) const = default;
};

StreamConfiguration streamConfiguration(const ShareableWindow& window, int32_t intervalMs);

// One capture stream of one window. Made, started once, resized any number of times and
// stopped once by its owner; never restarted. Main thread only. Events reach the handler on
// the main thread; the stream keeps the handler alive while it can still deliver.
class WindowStream {
 public:
  using EventHandler = std::function<void(StreamEvent)>;

  WindowStream(const WindowStream&) = delete;
  WindowStream& operator=(const WindowStream&) = delete;
  virtual ~WindowStream() = default;

  uint32_t windowID() const { return windowID_; }
  int32_t pixelWidth() const { return configuration_.width; }
  int32_t pixelHeight() const { return configuration_.height; }
  double scale() const { return scale_; }
  const StreamConfiguration& configuration() const { return configuration_; }

  // Starts capture; `done` runs once on the main thread, with the failure or null. A window
  // that is suspended already is reported (StreamSuspended) before `done` runs, so that the
  // owner's first listing of it has its state.
  virtual void start(std::function<void(std::exception_ptr failure)> done) = 0;
  // Stops capture; `done` runs once on the main thread. A failure to stop is swallowed.
  virtual void stop(std::function<void()> done) = 0;

  // The window's current size in points. Recomputes the capture size with the scale fixed at
  // creation and asks the back end for a new configuration only when the pixel size changed.
  // The request is not awaited; the stored size is the new one whatever the back end says.
  void resize(double widthPoints, double heightPoints);

 protected:
  WindowStream(const ShareableWindow& window, int32_t intervalMs);

  // Applies `configuration` (a new capture size) to the running capture. A refusal is the
  // back end's to log, as "watch-screen: resize refused: " + the failure's debug form.
  virtual void updateConfiguration(const StreamConfiguration& configuration) = 0;

 private:
  uint32_t windowID_;
  double scale_;
  StreamConfiguration configuration_;
};

// Makes streams for the window-system back end.
class WindowStreamMaker {
 public:
  virtual ~WindowStreamMaker() = default;
  // Throws the back end's failure when the stream cannot be made.
  virtual std::unique_ptr<WindowStream> makeStream(const ShareableWindow& window,
                                                   int32_t intervalMs,
                                                   WindowStream::EventHandler onEvent) = 0;
};

}  // namespace pellora
