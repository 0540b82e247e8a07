#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/unfair_lock.h"

namespace pellora {

// Refused writes of one recording. The producer (real-time thread) counts privately and
// publishes under a try-lock, so it never waits; the writer thread and readers take the lock.
class FailureTally {
 public:
  struct Counts {
    std::int64_t failed = 0;
    AudioStatus lastStatus = 0;
    bool operator==(const Counts&) const = default;
  };

  // Producer thread only. Never waits, never allocates.
  void record(AudioStatus status) noexcept {
    if (status != 0) {
      pending_.store(pending_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      pendingStatus_.store(status, std::memory_order_relaxed);
    }
    const std::int64_t pending = pending_.load(std::memory_order_relaxed);
    if (pending == 0) return;
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;  // stays pending; the next call retries
    total_.failed += pending;
    total_.lastStatus = pendingStatus_.load(std::memory_order_relaxed);
    guard.unlock();
    pending_.store(0, std::memory_order_relaxed);
  }

  // Writer thread: one refused file write.
  void count(AudioStatus status) {
    std::lock_guard guard(lock_);
    ++total_.failed;
    total_.lastStatus = status;
  }

  // Publishes what the producer left pending. Only once the producer has stopped.
  void publishPending() {
    const std::int64_t pending = pending_.load(std::memory_order_relaxed);
    if (pending < 1) return;
    std::lock_guard guard(lock_);
    total_.failed += pending;
    total_.lastStatus = pendingStatus_.load(std::memory_order_relaxed);
    pending_.store(0, std::memory_order_relaxed);
  }

  // Any thread.
  Counts total() const {
    std::lock_guard guard(lock_);
    return total_;
  }

 private:
  mutable UnfairLock lock_;
  Counts total_;  // guarded by lock_
  // Producer-owned; atomics only so that close may read them after the producer stopped.
  std::atomic<std::int64_t> pending_{0};
  std::atomic<AudioStatus> pendingStatus_{0};
};

}  // namespace pellora
