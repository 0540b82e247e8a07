#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/capture/mic_activity.h"
#include "recorder/cli/command.h"
#include "recorder/cli/session_clock.h"
#include "recorder/cli/stop_triggers.h"

namespace pellora {

// What a watch-mic session takes from its process.
struct WatchMicEnvironment {
  int inputFd = STDIN_FILENO;                     // where stop commands come from
  std::int32_t ownPID = ::getpid();               // never reported
  SessionClock* clock = &SessionClock::system();  // the interval timer and elapsed time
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

  // `run` in two halves, for callers that run the main queue themselves: the status of a
  // failed first look at once (its "error" line emitted), or nothing and `finished` is called
  // with the exit status once the watch has ended. Call once.
  std::optional<int> begin(std::function<void(int)> finished);

 private:
  WatchMicSession(WatchMicOptions options, std::unique_ptr<MicSnapshotSource> source,
                  WatchMicEnvironment environment);

  // Asks the source and prints its changes; throws what the source throws.
  void look();
  void tick();
  void end(int status);
  void log(const std::string& text);

 public:
  // After the audio service came back, programs that were recording re-open their streams:
  // for this long a program missing from the looks is not reported stopped yet.
  static constexpr double returnSettleSeconds = 5;

 private:
  WatchMicOptions options_;
  std::unique_ptr<MicSnapshotSource> source_;
  MicWatchDiff diff_;
  int inputFd_;
  SessionClock& clock_;
  std::unique_ptr<SessionClock::Timer> timer_;
  std::unique_ptr<StopTriggers> triggers_;
  double startedAt_ = 0;  // uptime seconds
  bool isStopping_ = false;
  bool isServiceAway_ = false;
  std::uint64_t serviceReturns_ = 0;
  std::optional<double> returnedAt_;  // uptime seconds of the service's last return
  std::function<void(int)> finish_;
};

}  // namespace pellora
