/*
 * Runs the watch-meeting command by polling the meeting program's accessibility trees and printing
 * what changes. SystemMeetingSource builds one look per poll: it reads every running process of
 * the program through a reader kept per pid, under one time budget, and hands all their windows to
 * the adapter. WatchMeetingSession first creates the source and installs the stop triggers, then
 * runs a tick at once. Each tick records read statistics, turns diff lines into participants or
 * warning messages, and schedules the next tick on the continuous clock. end runs once: it
 * restores web accessibility, logs the summary with resource use, and calls the finish callback.
 */
#include "recorder/cli/watch_meeting_session.h"

#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "recorder/cli/main_queue.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/output.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/system_meeting_accessibility.h"

namespace pellora {

namespace {

// Formats one double into a 64-byte buffer; snprintf cuts longer output short instead of
// overrunning it.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

SystemMeetingSource::SystemMeetingSource(MeetingApp app, MeetingAccessibility& accessibility,
                                         std::function<double()> now,
                                         std::function<void(std::string_view)> log)
    : app_(app),
      adapter_(MeetingAdapters::adapter(app)),
      budget_(AXTreeReader::watchBudget),
      accessibility_(accessibility),
      now_(std::move(now)),
      log_(std::move(log)) {}

std::vector<MeetingLook> SystemMeetingSource::looks(std::int64_t /*afterMs*/) {
  // Access can go away while the watch runs (the bus stops for good): that ends the watch.
  if (!accessibility_.isTrusted()) {
    const double now = now_();
    // Only the first failed check records the time, so the outage is measured from its start.
    // Example: out of reach at 10.0 s and still at 13.0 s gives 3.0 >= 3.0, which throws.
    if (!unreachableSince_) unreachableSince_ = now;
    if (now - *unreachableSince_ >= unreachableSeconds) {
      throw RecorderFailure::accessibilityNotTrusted();
    }
    return {};
  }
  // Any successful check clears the outage, so a later outage again gets the full
  // unreachableSeconds.
  unreachableSince_.reset();
  const double startedAt = now_();
  const std::vector<MeetingTarget> targets =
      accessibility_.targets(watchedLinuxAppIds(app_), linuxExecutables(app_));

  // Readers whose pid is no longer a target are dropped. A process restarted under a new pid then
  // gets a fresh reader, and the map holds only live targets.
  std::erase_if(readers_, [&](const auto& entry) {
    return std::none_of(targets.begin(), targets.end(),
                        [&](const MeetingTarget& target) { return target.pid == entry.first; });
  });
  // With no process running the look has no walk, so the session adds no read time for it.
  if (targets.empty()) return {MeetingLook{MeetingReading::noMeeting(), {}, {}, false, startedAt}};

  double spent = 0;
  std::int64_t nodes = 0;
  bool truncated = false;
  bool discovery = false;
  std::optional<std::string> version;
  bool versionChosen = false;
  std::vector<MeetingNode> windows;
  std::vector<MeetingProcessReader*> scoped;
  for (const MeetingTarget& target : targets) {
    // Targets share the budget in order. Example: with maxMilliseconds 200, a first read costing
    // 150 leaves 50 for the second. If the first costs 200, the loop stops before the second and
    // the look is marked truncated.
    const double remaining = budget_.maxMilliseconds - spent;
    if (remaining <= 0) {
      truncated = true;
      break;
    }
    auto& reader = readers_[target.pid];
    // Readers are created lazily on a pid's first look and reused on later looks.
    if (!reader) reader = accessibility_.reader(target, adapter_);
    const double readStartedAt = now_();
    MeetingRead read = reader->read({budget_.maxNodes, remaining, budget_.maxDepth});
    // Wall time is converted from seconds to milliseconds, and the larger of it and the walk's own
    // figure counts against the budget.
    const double readMs = std::max(read.walk.ms, (now_() - readStartedAt) * 1000);
    // insert(...).second is true only when the pid was not yet in the set, so each pid is logged
    // once while it stays tracked.
    if (!reader->isOnBus() && reportedOffBus_.insert(target.pid).second) {
      log_("watch-meeting: " + std::string(rawValue(app_)) + " pid " + std::to_string(target.pid) +
           " is not on the accessibility bus");
    }
    if (read.kind == MeetingRead::Kind::scoped) scoped.push_back(reader.get());
    if (read.kind == MeetingRead::Kind::discovery) discovery = true;
    // The version comes from the first target, in target order, whose read produced windows and
    // that reports a version.
    if (!versionChosen && !read.windows.empty() && target.appVersion) {
      version = target.appVersion;
      versionChosen = true;
    }
    nodes += read.walk.nodes;
    spent += readMs;
    truncated = truncated || read.walk.truncated;
    for (MeetingNode& window : read.windows) windows.push_back(std::move(window));
  }
  // Pids whose readers were dropped are forgotten, so a pid that comes back later is reported
  // again.
  std::erase_if(reportedOffBus_, [&](std::int32_t pid) { return !readers_.contains(pid); });

  // The adapter judges the windows of all processes together, not each process on its own.
  MeetingReading reading = adapter_.read(windows);
  if (!reading.isFound()) {
    // Scoped readers are told only when the combined windows showed no meeting.
    for (MeetingProcessReader* reader : scoped) reader->scopedReadFailed();
  }
  // Without a target that had windows, the first target's version is used, which may be empty.
  if (!versionChosen) version = targets.front().appVersion;
  return {MeetingLook{std::move(reading), std::move(version),
                      MeetingTree::Walk{nodes, spent, truncated}, discovery, startedAt}};
}

MeetingWatchStats::Usage MeetingWatchStats::usage(double wallSeconds) {
  rusage self{};
  // The figures cover the whole process since it started, not just this watch.
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  // Linux reports the peak resident size in kilobytes.
  return {seconds(self.ru_utime) + seconds(self.ru_stime), wallSeconds,
          static_cast<std::int64_t>(self.ru_maxrss) * 1024};
}

std::string MeetingWatchStats::summary(std::string_view app,
                                       const std::optional<Usage>& usage) const {
  std::vector<double> sorted = milliseconds;
  std::sort(sorted.begin(), sorted.end());
  // For an even count the lower middle value is taken. Example: sorted {1, 2, 3, 4} gives index
  // (4-1)/2 = 1, so the median is 2.
  const double median = sorted.empty() ? 0 : sorted[(sorted.size() - 1) / 2];
  const double max = sorted.empty() ? 0 : sorted.back();
  const std::string dot = " \u00b7 ";
  std::string text = "watch-meeting summary" + dot + std::string(app) + dot +
                     std::to_string(milliseconds.size()) + " reads" + dot + "read ms median " +
                     formatted("%.1f", median) + " max " + formatted("%.1f", max) + dot +
                     "discovery " + std::to_string(discoveries) + dot + "truncated " +
                     std::to_string(truncated);
  if (usage) {
    // CPU time as a share of wall time. Example: 3 s of CPU over 60 s gives 5.0 %. A zero wall
    // time gives 0 instead of dividing by zero.
    const double cpu = usage->wallSeconds > 0 ? usage->cpuSeconds / usage->wallSeconds * 100 : 0;
    // Integer division by 1048576 truncates to whole mebibytes.
    text += dot + "cpu " + formatted("%.1f", cpu) + " %" + dot + "max rss " +
            std::to_string(usage->maxResidentBytes / 1048576) + " MB";
  }
  return text;
}

WatchMeetingSession::Environment WatchMeetingSession::Environment::live(MeetingApp app) {
  Environment env;
  env.clock = &SessionClock::system();
  std::shared_ptr<MeetingAccessibility> accessibility = makeSystemMeetingAccessibility();
  SessionClock* clock = env.clock;
  // Trust is checked before any source is built; begin turns the thrown failure into an error line
  // and status.
  env.makeSource = [app, accessibility, clock]() -> std::unique_ptr<MeetingTreeSource> {
    if (!accessibility->isTrusted()) throw RecorderFailure::accessibilityNotTrusted();
    // The source keeps the service alive through this shared owner.
    struct Owning : MeetingTreeSource {
      // keep is declared before source, so it is initialised first and outlives source, which
      // holds a reference into the service.
      std::shared_ptr<MeetingAccessibility> keep;
      SystemMeetingSource source;
      Owning(MeetingApp app, std::shared_ptr<MeetingAccessibility> service, SessionClock* clock)
          : keep(std::move(service)),
            source(
                app, *keep, [clock] { return clock->uptimeSeconds(); },
                [](std::string_view text) { Output::log(text); }) {}
      std::vector<MeetingLook> looks(std::int64_t afterMs) override {
        return source.looks(afterMs);
      }
    };
    return std::make_unique<Owning>(app, accessibility, clock);
  };
  // The triggers come back type-erased as shared_ptr<void>; the session only holds them to keep
  // them running. start(0) passes descriptor 0, standard input.
  env.startTriggers = [](StopTriggers::Stop stop) -> std::shared_ptr<void> {
    auto triggers = std::make_shared<StopTriggers>(std::move(stop));
    triggers->start(0);
    return triggers;
  };
  // This captures the same shared service, which stays alive for this call even after the source
  // is gone.
  env.restoreWebAccessibility = [accessibility] {
    return accessibility->restoreWebAccessibility();
  };
  env.usage = MeetingWatchStats::usage;
  return env;
}

std::shared_ptr<WatchMeetingSession> WatchMeetingSession::make(WatchMeetingOptions options,
                                                               Environment environment) {
  // The constructor is private so every session lives in a shared_ptr, which weak_from_this in
  // begin and schedule requires.
  return std::shared_ptr<WatchMeetingSession>(
      new WatchMeetingSession(options, std::move(environment)));
}

WatchMeetingSession::WatchMeetingSession(WatchMeetingOptions options, Environment environment)
    : options_(options), env_(std::move(environment)), pacer_(options.intervalMs) {
  // begin sets startedAt_ again after the source exists, so elapsed time excludes the time spent
  // creating the source.
  startedAt_ = env_.clock->continuousSeconds();
  wallStart_ = env_.clock->uptimeSeconds();
}

int WatchMeetingSession::run() {
  MainQueue::Completion completion;
  // A status comes back only when the source could not be made; otherwise completion is finished
  // from end.
  if (const auto failed = begin([&completion](int status) { completion.finish(status); })) {
    return *failed;
  }
  // The first tick may already have ended the watch; wait() then returns at once.
  return completion.wait();
}

std::optional<int> WatchMeetingSession::begin(std::function<void(int)> finished) {
  try {
    source_ = env_.makeSource();
  } catch (...) {
    // Any exception becomes an error line and an exit status. end is not called, so no summary is
    // logged.
    const FailureReport report = reportOfCurrentException();
    send(ErrorMessage{report.code, report.message});
    return report.exitStatus;
  }
  startedAt_ = env_.clock->continuousSeconds();
  finish_ = std::move(finished);
  const std::weak_ptr<WatchMeetingSession> weak = weak_from_this();
  // Every stop ends the watch the same way, whatever its reason.
  triggers_ = env_.startTriggers([weak](StopReason) {
    // The weak lock makes a stop that arrives after the session is destroyed do nothing.
    if (const auto self = weak.lock()) self->end(0);
  });
  // The first look runs synchronously inside begin.
  tick();
  return std::nullopt;
}

std::int64_t WatchMeetingSession::elapsedMs() {
  const double seconds = env_.clock->continuousSeconds() - startedAt_;
  // The cast truncates toward zero, so 1.9999 s becomes 1999 ms.
  return static_cast<std::int64_t>(seconds * 1000);
}

void WatchMeetingSession::tick() {
  // source_ is empty only when begin did not create it, so tick does nothing before a successful
  // begin.
  if (isStopping_ || !source_) return;
  const std::int64_t elapsed = elapsedMs();
  std::vector<MeetingLook> looks;
  try {
    looks = source_->looks(elapsed);
  } catch (...) {
    const FailureReport report = reportOfCurrentException();
    send(ErrorMessage{report.code, report.message});
    // A failing look ends the watch with its own exit status, after its error line.
    end(report.exitStatus);
    return;
  }
  bool printed = false;
  for (const MeetingLook& look : looks) {
    // Looks without a walk mean no process was running; they count as no read.
    if (look.walk) {
      stats_.milliseconds.push_back(look.walk->ms);
      if (look.isDiscovery) ++stats_.discoveries;
      if (look.walk->truncated) ++stats_.truncated;
    }
    // diff_ yields lines only when something changed; printed tells the pacer that output happened
    // on this tick.
    for (const MeetingWatchDiff::Line& line : diff_.lines(look.reading)) {
      printed = true;
      if (const auto* participants = std::get_if<MeetingWatchDiff::Participants>(&line)) {
        ParticipantsMessage message{look.startedAt, {}};
        for (const MeetingPerson& person : participants->people) {
          message.people.push_back({person.name, person.muted, person.presenting});
        }
        send(message);
      } else {
        const auto& unknown = std::get<MeetingWatchDiff::UnknownUI>(line);
        send(MeetingWarningMessage{unknown.reason, options_.app, look.version});
        log("watch-meeting: " + std::string(rawValue(options_.app)) + " " +
            look.version.value_or("unknown version") +
            " not recognised: " + std::string(rawValue(unknown.reason)));
      }
    }
  }
  const std::int64_t delayMs = pacer_.nextDelayMs(printed, elapsed);
  // An empty look list means the service was out of reach, so the retry comes within
  // unreachableRetryMs. Example: a pacer delay of 5000 becomes 1000.
  schedule(looks.empty() ? std::min(delayMs, unreachableRetryMs) : delayMs);
}

void WatchMeetingSession::schedule(std::int64_t delayMs) {
  // Dropping the old timer first leaves at most one pending tick.
  timer_.reset();
  const std::weak_ptr<WatchMeetingSession> weak = weak_from_this();
  // On the continuous clock, like the elapsed time the pacer reads: a look that fell due
  // while the machine slept comes on waking.
  timer_ = env_.clock->afterContinuous(std::chrono::milliseconds(delayMs), [weak] {
    if (const auto self = weak.lock()) self->tick();
  });
}

void WatchMeetingSession::end(int exitCode) {
  // A stop trigger and a failing look can both call end; only the first call acts.
  if (isStopping_) return;
  isStopping_ = true;
  exitCode_ = exitCode;
  timer_.reset();
  if (env_.restoreWebAccessibility) {
    // The pids returned are those whose web tree could not be switched off; they are logged as one
    // comma-separated list.
    const std::vector<std::int32_t> stayOn = env_.restoreWebAccessibility();
    if (!stayOn.empty()) {
      std::string pids;
      for (std::int32_t pid : stayOn) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
      log("watch-meeting: the web accessibility tree stays on for pid " + pids +
          " (the accessibility bus cannot switch it off)");
    }
  }
  const double wallSeconds = env_.clock->uptimeSeconds() - wallStart_;
  const std::optional<MeetingWatchStats::Usage> usage =
      env_.usage ? std::optional(env_.usage(wallSeconds)) : std::nullopt;
  log(stats_.summary(rawValue(options_.app), usage));
  if (finish_) {
    // The callback is moved out and cleared before it is called, so it runs at most once, even if
    // it re-enters.
    auto finish = std::move(finish_);
    finish_ = nullptr;
    finish(exitCode);
  }
}

template <class M>
void WatchMeetingSession::send(const M& message) {
  // Without writeLine the message goes through Output::emit. Otherwise a message that fails to
  // serialise is logged and dropped, and the watch goes on.
  if (!env_.writeLine) {
    Output::emit(message);
    return;
  }
  std::string text;
  try {
    text = Output::line(message);
  } catch (const std::exception& error) {
    log("could not write " + std::string(M::type) + ": " + error.what());
    return;
  }
  env_.writeLine(M::type, std::move(text));
}

void WatchMeetingSession::log(std::string_view text) {
  // An injected log replaces Output::log.
  if (env_.log) {
    env_.log(text);
  } else {
    Output::log(text);
  }
}

}  // namespace pellora
