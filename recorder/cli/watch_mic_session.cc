#include "recorder/cli/watch_mic_session.h"

#include <chrono>
#include <cmath>

#include "recorder/cli/main_queue.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/output.h"
#include "recorder/cli/recorder_failure.h"

namespace pellora {

std::shared_ptr<WatchMicSession> WatchMicSession::make(WatchMicOptions options,
                                                       std::unique_ptr<MicSnapshotSource> source,
                                                       WatchMicEnvironment environment) {
  return std::shared_ptr<WatchMicSession>(
      new WatchMicSession(options, std::move(source), environment));
}

WatchMicSession::WatchMicSession(WatchMicOptions options, std::unique_ptr<MicSnapshotSource> source,
                                 WatchMicEnvironment environment)
    : options_(options),
      source_(std::move(source)),
      diff_(environment.ownPID),
      inputFd_(environment.inputFd),
      clock_(*environment.clock) {}

int WatchMicSession::run() {
  MainQueue::Completion completion;
  if (const auto status = begin([&completion](int status) { completion.finish(status); })) {
    return *status;
  }
  return completion.wait();
}

std::optional<int> WatchMicSession::begin(std::function<void(int)> finished) {
  startedAt_ = clock_.uptimeSeconds();
  try {
    look();
  } catch (...) {
    const FailureReport report = reportOfCurrentException();
    Output::emit(ErrorMessage{report.code, report.message});
    return report.exitStatus;
  }
  finish_ = std::move(finished);

  const std::weak_ptr<WatchMicSession> weak = weak_from_this();
  timer_ = clock_.every(std::chrono::milliseconds(options_.intervalMs), [weak] {
    if (const auto self = weak.lock()) self->tick();
  });
  // Every trigger ends the watch the same way; there is nothing to say about why.
  triggers_ = std::make_unique<StopTriggers>([weak](StopReason) {
    if (const auto self = weak.lock()) self->end(0);
  });
  triggers_->start(inputFd_);
  return std::nullopt;
}

void WatchMicSession::log(const std::string& text) { Output::log("watch-mic: " + text); }

void WatchMicSession::look() {
  // Uptime is a double: a microsecond of slack keeps 0.25 s from reading as 249 ms.
  const double now = clock_.uptimeSeconds();
  const auto elapsedMs = static_cast<std::int64_t>(std::floor((now - startedAt_) * 1000.0 + 1e-3));
  const auto snapshots = source_->snapshots(elapsedMs);
  // A return of the service, seen here or only through the source's count (a restart
  // quicker than one interval), starts the time in which stops are held.
  const std::uint64_t returns = source_->serviceReturns();
  if (isServiceAway_ || returns != serviceReturns_) {
    log(isServiceAway_ ? "the audio service is back; the watch goes on"
                       : "the audio service restarted; the watch goes on");
    isServiceAway_ = false;
    serviceReturns_ = returns;
    returnedAt_ = now;
  }
  const bool holdStops = returnedAt_ && now - *returnedAt_ < returnSettleSeconds;
  for (const std::vector<MicProcess>& snapshot : snapshots) {
    for (const MicChange& change : diff_.changes(snapshot, holdStops)) {
      Output::emit(MicInUseMessage{change.process.app, change.process.bundleId, change.process.pid,
                                   change.isActive});
    }
  }
}

void WatchMicSession::tick() {
  if (isStopping_) return;
  std::string message;
  try {
    look();
    return;
  } catch (const std::exception& error) {
    // The audio service restarting or crashed: the watch waits for it, however long, and
    // looks afresh once it is back.
    if (!source_->serviceIsRunning()) {
      if (!isServiceAway_) {
        log(std::string("lost the audio service (") + error.what() +
            "); watching again once it is back");
      }
      isServiceAway_ = true;
      return;
    }
    // After the start every failure is a capture failure, whatever its class.
    message = std::string("Recording failed: ") + error.what() + ".";
  } catch (...) {
    message = "Recording failed: unknown error.";
  }
  Output::emit(ErrorMessage{"capture_failed", message});
  end(5);
}

void WatchMicSession::end(int status) {
  if (isStopping_) return;
  isStopping_ = true;
  timer_.reset();
  if (finish_) finish_(status);
}

}  // namespace pellora
