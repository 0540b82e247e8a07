#pragma once

#include <functional>

#include "recorder/capture/test_sound.h"

namespace pellora {

// A test sound that only counts what it was asked to do; the hooks let a test see the order
// of calls even after its owner has destroyed it.
class FakeTestSound : public TestSound {
 public:
  void restart() override {
    ++restarts;
    playing = true;
    if (onRestart) onRestart();
  }
  void stop() override {
    ++stops;
    playing = false;
    if (onStop) onStop();
  }

  int restarts = 0;
  int stops = 0;
  bool playing = false;
  std::function<void()> onRestart;
  std::function<void()> onStop;
};

}  // namespace pellora
