/*
 * Runs version searches on one worker thread, started by the first question. `version` records an
 * unsettled entry and queues the executable the first time it is asked about. The worker pops the
 * queue, runs the search with the lock released, then stores the settled result. A stop ends the
 * wait, and a stop seen after a search returns before its result is stored.
 */
#include "recorder/capture/executable_versions.h"

#include <pthread.h>

#include <exception>

namespace pellora {

ExecutableVersions::~ExecutableVersions() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

VersionLookup ExecutableVersions::version(const std::filesystem::path& executable) {
  std::lock_guard guard(lock_);
  const auto [entry, inserted] = results_.try_emplace(executable);
  // A repeated question returns the stored entry, settled or not, and never queues the same
  // executable twice.
  if (!inserted) return entry->second;
  queue_.push_back(executable);
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } else {
    queued_.notify_one();
  }
  return {};
}

void ExecutableVersions::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "pellora-version");
  std::unique_lock guard(lock_);
  for (;;) {
    // The stop-aware wait also returns on a stop with the queue still empty, hence the check that
    // follows.
    queued_.wait(guard, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    const std::filesystem::path executable = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    std::optional<std::string> found;
    try {
      found = search_(executable, stop);
    } catch (const std::exception&) {
      // A database that cannot be read (a folder that vanishes mid-listing) holds no version.
    }
    guard.lock();
    if (stop.stop_requested()) return;
    results_[executable] = VersionLookup::found(std::move(found));
  }
}

}  // namespace pellora
