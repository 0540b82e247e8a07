#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// Property readers on the hardware layer. Each reads element 0 of an object and throws
// AudioObject::Failure naming the step. Main thread.
class AudioObject {
 public:
  // The failure of any audio step: what was attempted and the layer's status (-1 when a call
  // succeeded but answered nothing usable).
  class Failure : public std::exception {
   public:
    // `reason`: the status in words, as the layer that answered it describes it; empty: the
    // portable description (describeAudioStatus).
    Failure(std::string whatText, AudioStatus status, std::string reason = {});

    const std::string& whatText() const { return what_; }
    AudioStatus status() const { return status_; }
    // `whatText` + " failed: " + the reason. The number stays in `status()`, for code.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const Failure& other) const {
      return what_ == other.what_ && status_ == other.status_;
    }

   private:
    std::string what_;
    AudioStatus status_;
    std::string message_;
  };

  explicit AudioObject(AudioHardware& hardware) : hardware_(hardware) {}

  // One fixed-size value, starting from `value`. "read property <selector>".
  std::uint32_t read(AudioObjectID object, FourCharCode selector, FourCharCode scope,
                     std::uint32_t value) const;
  double read(AudioObjectID object, FourCharCode selector, FourCharCode scope, double value) const;
  // A text property, global scope. "read string <selector>"; -1 when there is no text.
  std::string readString(AudioObjectID object, FourCharCode selector) const;
  // A list of object ids, global scope. "size of <selector>", then "read <selector>".
  std::vector<AudioObjectID> readObjects(AudioObjectID object, FourCharCode selector) const;
  // Sum of the input streams' channels. "size of stream configuration", "read stream
  // configuration".
  // The channel count of each input stream, in order.
  std::vector<std::uint32_t> inputStreams(AudioObjectID device) const;
  std::uint32_t inputChannelCount(AudioObjectID device) const;
  // Whether the audio service can be reached ('srun'); a layer that cannot tell counts as
  // running, so that its devices' news is taken as it comes.
  bool serviceIsRunning() const;
  // The process object of `pid`, or 0 when the layer knows no audio of it.
  // "find the audio process of <pid>".
  AudioObjectID processObject(std::int32_t pid) const;

  AudioHardware& hardware() const { return hardware_; }

 private:
  template <class T>
  T readValue(AudioObjectID object, FourCharCode selector, FourCharCode scope, T value) const;

  AudioHardware& hardware_;
};

}  // namespace pellora
