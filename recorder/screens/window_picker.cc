#include "recorder/screens/window_picker.h"

#include "recorder/screens/window_stream.h"

namespace pellora {

ScreenshotConfiguration screenshotConfiguration(const PickedWindow& window) {
  const PixelSize size =
      captureSize(window.contentRect.width, window.contentRect.height, window.pointPixelScale);
  return {size.width, size.height, false};
}

}  // namespace pellora
