#include "recorder/screens/window_stream.h"

#include <algorithm>

namespace pellora {

PixelSize captureSize(double widthPoints, double heightPoints, double scale) {
  return {std::max(roundToInt32(widthPoints * scale), 1),
          std::max(roundToInt32(heightPoints * scale), 1)};
}

StreamConfiguration streamConfiguration(const ShareableWindow& window, int32_t intervalMs) {
  const PixelSize size = captureSize(window.width, window.height, window.pointPixelScale);
  StreamConfiguration configuration;
  configuration.width = size.width;
  configuration.height = size.height;
  configuration.minimumFrameIntervalMs = intervalMs;
  return configuration;
}

WindowStream::WindowStream(const ShareableWindow& window, int32_t intervalMs)
    : windowID_(window.windowID),
      scale_(window.pointPixelScale),
      configuration_(streamConfiguration(window, intervalMs)) {}

void WindowStream::resize(double widthPoints, double heightPoints) {
  const PixelSize size = captureSize(widthPoints, heightPoints, scale_);
  if (size.width == configuration_.width && size.height == configuration_.height) return;
  configuration_.width = size.width;
  configuration_.height = size.height;
  updateConfiguration(configuration_);
}

}  // namespace pellora
