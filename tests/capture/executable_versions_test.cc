// The version worker: each executable searched once, off the caller's thread, and stopped with
// its owner.
#include "recorder/capture/executable_versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellora {
namespace {

using namespace std::chrono_literals;

// A search that waits until the test lets it finish, or until it is told to stop.
struct HeldSearch {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> searches{0};

  ExecutableVersions::Search search() {
    return [this](const std::filesystem::path& executable, std::stop_token stop) {
      ++searches;
      // Wakes the wait below when the owner stops the worker.
      const std::stop_callback wake(stop, [this] {
        std::lock_guard guard(lock);
        changed.notify_all();
      });
      std::unique_lock guard(lock);
      changed.wait_for(guard, 20s, [&] { return released || stop.stop_requested(); });
      return std::optional<std::string>(executable.filename().string() + "-1.0");
    };
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
};

// Asks until the search has ended (the worker is a real thread).
std::optional<std::string> awaitVersion(ExecutableVersions& versions,
                                        const std::filesystem::path& executable) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const VersionLookup found = versions.version(executable); found.settled) {
      return found.version;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the search never ended";
  return std::nullopt;
}

TEST(ExecutableVersions, EachExecutableIsSearchedOnceWithoutHoldingTheCaller) {
  HeldSearch held;
  ExecutableVersions versions(held.search());
  // Answered at once while the search runs, however often asked.
  EXPECT_FALSE(versions.version("/opt/zoom/zoom").settled);
  EXPECT_FALSE(versions.version("/opt/zoom/zoom").settled);
  held.release();
  EXPECT_EQ(awaitVersion(versions, "/opt/zoom/zoom"), "zoom-1.0");
  EXPECT_EQ(awaitVersion(versions, "/usr/bin/teams"), "teams-1.0");
  EXPECT_EQ(versions.version("/opt/zoom/zoom"), VersionLookup::found("zoom-1.0"));
  EXPECT_EQ(held.searches, 2);
}

TEST(ExecutableVersions, GoingAwayStopsASearchInProgress) {
  HeldSearch held;
  const auto started = std::chrono::steady_clock::now();
  {
    ExecutableVersions versions(held.search());
    EXPECT_FALSE(versions.version("/opt/zoom/zoom").settled);
    while (held.searches == 0) std::this_thread::sleep_for(1ms);
  }
  // Far below the search's own 20 s wait: the stop reached it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace pellora
