#pragma once

#include <cstdint>

namespace pellora::x11 {

// Whether window pixels are read through MIT-SHM, for the one display connection. An attach
// can fail for reasons of the moment (the kernel's shared-memory limits, a server short of
// memory, a segment id gone stale): that read falls back to GetImage and the next one tries
// shared memory again. Only a server that refuses attaching (BadAccess: it cannot reach this
// process's memory, as on a remote display or from another IPC namespace; BadRequest: it does
// not carry out the extension's requests) kRefusalsToGiveUp times without an attach that
// worked in between turns shared memory off for the rest of the process.
// Main thread only.
class SharedMemoryUse {
 public:
  static constexpr int kRefusalsToGiveUp = 3;

  // `present`: the server announced a working MIT-SHM.
  explicit SharedMemoryUse(bool present = false) : enabled_(present) {}

  // Whether a read should attach and use a shared segment.
  bool enabled() const { return enabled_; }

  void attached() { refusals_ = 0; }
  // An attach failed: `errorCode` is the X error the server answered, 0 when the segment
  // could not be made on this side.
  void attachFailed(uint8_t errorCode);

 private:
  bool enabled_;
  int refusals_ = 0;  // consecutive refusals by the server
};

}  // namespace pellora::x11
