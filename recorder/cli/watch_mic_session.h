#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/capture/mic_activity.h"
#include "recorder/cli/command.h"
#include "recorder/cli/main_queue.h"
#include "recorder/cli/stop_triggers.h"

namespace pellora {

// What a watch-mic session takes from its process.
struct WatchMicEnvironment {
  int inputFd = STDIN_FILENO;        // where stop commands come from
  std::int32_t ownPID = ::getpid();  // never reported
};

// The watch-mic command: looks at start and then every `intervalMs`, and prints one
// "micInUse" line per process that starts or stops using a microphone, until a stop trigger
// (status 0) or a failing look (the "error" line; its status, 5 after the start).
//
// Main thread only. Timer and stop callbacks hold the session weakly.
class WatchMicSession : public std::enable_shared_from_this<WatchMicSession> {
 public:
  static std::shared_ptr<WatchMicSession> make(WatchMicOptions options,
                                               std::unique_ptr<MicSnapshotSource> source,
                                               WatchMicEnvironment environment = {});

  // Runs the main queue until the session ends; returns the exit status. Call once.
  int run();

 private:
  WatchMicSession(WatchMicOptions options, std::unique_ptr<MicSnapshotSource> source,
                  WatchMicEnvironment environment);

  // Asks the source and prints its changes; throws what the source throws.
  void look();
  void tick();
  void end(int status);

  WatchMicOptions options_;
  std::unique_ptr<MicSnapshotSource> source_;
  MicWatchDiff diff_;
  int inputFd_;
  MainQueue::Timer timer_;
  std::unique_ptr<StopTriggers> triggers_;
  std::chrono::steady_clock::time_point startedAt_;
  bool isStopping_ = false;
  std::unique_ptr<MainQueue::Completion> finish_;
};

}  // namespace pellora
