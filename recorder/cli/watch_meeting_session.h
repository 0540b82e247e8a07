#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/cli/command.h"
#include "recorder/cli/session_clock.h"
#include "recorder/cli/stop_triggers.h"
#include "recorder/meeting/meeting_accessibility.h"
#include "recorder/meeting/meeting_poll_pacer.h"
#include "recorder/meeting/meeting_reading.h"
#include "recorder/meeting/meeting_watch_diff.h"

namespace pellora {

// One observation of the watched program.
struct MeetingLook {
  MeetingReading reading;
  std::optional<std::string> version{};
  // Combined statistics of the look's walks; absent when no process was running.
  std::optional<MeetingTree::Walk> walk{};
  bool isDiscovery = false;
  double startedAt = 0;  // monotonic seconds when the look began

  bool operator==(const MeetingLook&) const = default;
};

// Where a watch gets its looks. `looks` throws a RecorderFailure when it cannot look at all;
// it returns no look when it cannot look just now (the service is out of reach for a moment),
// and the watch then asks again soon.
class MeetingTreeSource {
 public:
  virtual ~MeetingTreeSource() = default;
  // `afterMs`: whole milliseconds since the watch started.
  virtual std::vector<MeetingLook> looks(std::int64_t afterMs) = 0;
};

// Reads every running process of the program, one reader per process kept between looks,
// within one time budget shared by all of them, and asks the adapter what the windows show.
// A read's time is what it took, as `now` measures it, or what it reports when that is more:
// finding the process on the bus counts as much as walking it. The service out of reach is
// no look until it has been out of reach for `unreachableSeconds`, then the failure
// accessibility-not-trusted: a bus that stalls or restarts does not end the watch.
// Main thread only.
class SystemMeetingSource final : public MeetingTreeSource {
 public:
  static constexpr double unreachableSeconds = 3.0;

  SystemMeetingSource(MeetingApp app, MeetingAccessibility& accessibility,
                      std::function<double()> now, std::function<void(std::string_view)> log);

  std::vector<MeetingLook> looks(std::int64_t afterMs) override;

  const MeetingWalkBudget& budget() const { return budget_; }

 private:
  MeetingApp app_;
  const MeetingAdapter& adapter_;
  MeetingWalkBudget budget_;
  MeetingAccessibility& accessibility_;
  std::function<double()> now_;
  std::function<void(std::string_view)> log_;
  std::map<std::int32_t, std::unique_ptr<MeetingProcessReader>> readers_;
  // When the service was first found out of reach, while it stays so.
  std::optional<double> unreachableSince_;
  // Processes already reported as absent from the bus; one line per process and watch.
  std::set<std::int32_t> reportedOffBus_;
};

// Read times and resource use of a watch, for the summary line.
struct MeetingWatchStats {
  struct Usage {
    double cpuSeconds = 0;  // user + system
    double wallSeconds = 0;
    std::int64_t maxResidentBytes = 0;
    bool operator==(const Usage&) const = default;
  };

  std::vector<double> milliseconds;  // every look that walked
  std::int64_t discoveries = 0;
  std::int64_t truncated = 0;

  // This process's CPU time and peak resident size (getrusage) over `wallSeconds`.
  static Usage usage(double wallSeconds);
  // "watch-meeting summary · <app> · N reads · read ms median M max X · discovery D ·
  // truncated T[ · cpu C % · max rss R MB]".
  std::string summary(std::string_view app, const std::optional<Usage>& usage) const;
};

// The watch-meeting command: looks at once, then as the pacer says (sooner, within
// unreachableRetryMs, while the source cannot look); prints "participants" when
// the list of people changes and one "warning" when the windows keep not being recognised;
// ends on a stop trigger (status 0) or a failing look (its "error" line and status), then
// writes the summary to stderr. A failure before the first look ends with its error line and
// status, without summary.
//
// Main thread only. The timer and the stop callback hold the session weakly.
class WatchMeetingSession : public std::enable_shared_from_this<WatchMeetingSession> {
 public:
  static constexpr std::int64_t unreachableRetryMs = 1000;

  struct Environment {
    SessionClock* clock = nullptr;
    // Throws a RecorderFailure when the accessibility service is out of reach.
    std::function<std::unique_ptr<MeetingTreeSource>()> makeSource;
    std::function<std::shared_ptr<void>(StopTriggers::Stop)> startTriggers;
    // Browsers whose web tree stays on (nothing to undo on this platform).
    std::function<std::vector<std::int32_t>()> restoreWebAccessibility;
    std::function<MeetingWatchStats::Usage(double wallSeconds)> usage;
    // Empty: Output::writeLine and Output::log.
    std::function<void(std::string_view type, std::string line)> writeLine;
    std::function<void(std::string_view text)> log;

    // The desktop's accessibility service, the main queue's timers, the real stop triggers.
    static Environment live(MeetingApp app);
  };

  static std::shared_ptr<WatchMeetingSession> make(WatchMeetingOptions options,
                                                   Environment environment);

  // Runs the main queue until the watch ends; returns the exit status. Call once.
  int run();
  // `run` in two halves: the status of a failed start at once, or nothing and `finished` is
  // called with the status when the watch ends.
  std::optional<int> begin(std::function<void(int)> finished);

  const MeetingWatchStats& stats() const { return stats_; }

 private:
  WatchMeetingSession(WatchMeetingOptions options, Environment environment);

  void tick();
  void schedule(std::int64_t delayMs);
  void end(int exitCode);
  template <class M>
  void send(const M& message);
  void log(std::string_view text);
  std::int64_t elapsedMs();

  WatchMeetingOptions options_;
  Environment env_;
  std::unique_ptr<MeetingTreeSource> source_;
  MeetingWatchDiff diff_;
  MeetingPollPacer pacer_;
  MeetingWatchStats stats_;
  std::unique_ptr<SessionClock::Timer> timer_;
  std::shared_ptr<void> triggers_;
  double startedAt_ = 0;  // continuous seconds: time asleep counts in the watch's elapsed time
  double wallStart_ = 0;
  bool isStopping_ = false;
  std::optional<int> exitCode_;
  std::function<void(int)> finish_;
};

}  // namespace pellora
