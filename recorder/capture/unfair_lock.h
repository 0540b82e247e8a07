#pragma once

#include <atomic>
#include <thread>

namespace pellora {

// A lock the real-time thread can try without ever waiting or entering the kernel. Other
// threads spin (yielding) for it; every holder keeps it for a few loads and stores only.
class UnfairLock {
 public:
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) &&
           !held_.exchange(true, std::memory_order_acquire);
  }
  void lock() noexcept {
    while (!try_lock()) std::this_thread::yield();
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace pellora
