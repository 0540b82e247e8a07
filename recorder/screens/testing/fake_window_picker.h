#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/screens/image.h"
#include "recorder/screens/window_picker.h"

// Scriptable stand-ins for the window picker and one-off screenshots. The test answers for
// the person (through `observer`) and decides when each screenshot completes.
namespace pellora {

class FakeWindowPicker : public WindowPicker {
 public:
  void present(std::shared_ptr<Observer> shown) override {
    ++presented;
    observer = std::move(shown);
    if (startFailure) observer->pickerDidFailToStart(startFailure);
  }
  void dismiss() override {
    ++dismissed;
    observer.reset();
  }

  std::exception_ptr startFailure;  // when set, `present` fails with it at once
  std::shared_ptr<Observer> observer;
  int presented = 0;
  int dismissed = 0;
};

class FakeWindowScreenshots : public WindowScreenshots {
 public:
  struct Request {
    PickedWindow window;
    ScreenshotConfiguration configuration;
  };

  void captureImage(const PickedWindow& window, const ScreenshotConfiguration& configuration,
                    Completion done) override {
    requests.push_back({window, configuration});
    pending_.push_back(std::move(done));
  }

  // Completes the oldest waiting capture with `image`, or with `failure` when it is set;
  // false when none waits.
  bool answerNext(std::optional<Image> image, std::exception_ptr failure = nullptr) {
    if (pending_.empty()) return false;
    Completion done = std::move(pending_.front());
    pending_.pop_front();
    done(std::move(image), failure);
    return true;
  }
  size_t waiting() const { return pending_.size(); }

  std::vector<Request> requests;

 private:
  std::deque<Completion> pending_;
};

}  // namespace pellora
