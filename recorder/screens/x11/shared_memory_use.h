#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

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

// Shared-memory segments that frames are read into and handed out in, without a copy: a
// segment lent with a frame stays out of the pool while anybody holds the frame, so the server
// never writes into pixels somebody reads; it comes back when the last holder lets go, and the
// next read takes it instead of attaching a new one. At most kKept segments wait in the pool;
// surplus ones, and those that do not fit the frames of the moment, are dropped (detached).
//
// `take` runs on the main thread; `give` on whichever thread let the frame go, so the pool is
// locked, and a segment is dropped outside the lock. `Segment` is movable, empty when
// default-made, and tells its `size()` in bytes (x11::ShmSegment; a plain type in tests).
template <class Segment>
class SegmentPool {
 public:
  static constexpr size_t kKept = 2;

  // A free segment for a frame of `bytes` bytes (at least that large and at most four times
  // it, so a window that grows a little reuses what it has); an empty one when none fits.
  // Taking for a new size drops the free segments that do not fit it.
  Segment take(size_t bytes) {
    std::vector<Segment> dropped;
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    Segment found;
    for (auto it = free_.begin(); it != free_.end();) {
      if (!fits(it->size())) {
        dropped.push_back(std::move(*it));
        it = free_.erase(it);
      } else if (found.size() == 0) {
        found = std::move(*it);
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  // A segment whose frame nobody holds any more.
  void give(Segment segment) {
    std::lock_guard lock(mutex_);
    if (fits(segment.size()) && free_.size() < kKept) free_.push_back(std::move(segment));
  }

  // Drops every free segment (the stream stops, or shared memory is given up); segments lent
  // out are dropped when they come back only if they no longer fit.
  void clear() {
    std::vector<Segment> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(free_);
  }

  size_t freeCount() {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  bool fits(size_t size) const { return size >= bytes_ && size <= bytes_ * 4; }

  std::mutex mutex_;
  size_t bytes_ = 0;  // of the frames of the moment
  std::vector<Segment> free_;
};

}  // namespace pellora::x11
