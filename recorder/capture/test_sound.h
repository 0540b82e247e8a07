#pragma once

#include <memory>

namespace pellora {

// A short sound this process plays through the system's default output, so that a capture of
// system audio has something of its own to hear. Main thread.
class TestSound {
 public:
  virtual ~TestSound() = default;

  // Stops whatever is playing and plays the sound again from its start.
  virtual void restart() = 0;
  // Silences the sound; a later restart plays it again.
  virtual void stop() = 0;
};

// The platform's test sound: a generated tone played as this process's own playback stream.
// Throws AudioObject::Failure when the sound server cannot take the stream.
std::unique_ptr<TestSound> makeSystemTestSound();

}  // namespace pellora
