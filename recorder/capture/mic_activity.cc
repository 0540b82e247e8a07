/*
 * Tracks which processes are capturing from microphones. MicActivity reads the hardware's process
 * objects, reports those running input, and caches each pid's identity from RunningApps until that
 * pid leaves the list. SystemMicSource wraps MicActivity and counts audio service returns through
 * a property listener. MicWatchDiff turns successive snapshots into start and stop changes.
 */
#include "recorder/capture/mic_activity.h"

#include <algorithm>
#include <set>

namespace pellora {

namespace {

// A text property that may be missing: any failure or an empty text is absent.
std::optional<std::string> optionalString(const AudioObject& audio, AudioObjectID object,
                                          FourCharCode selector) {
  try {
    std::string text = audio.readString(object, selector);
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const AudioObject::Failure&) {
    return std::nullopt;
  }
}

bool byPID(const MicProcess& a, const MicProcess& b) { return a.pid < b.pid; }

}  // namespace

MicActivity::MicActivity(AudioHardware& hardware, RunningApps apps)
    : audio_(hardware), apps_(std::move(apps)) {}

std::vector<MicProcess> MicActivity::snapshot() {
  const std::vector<AudioObjectID> objects =
      audio_.readObjects(audio::kSystemObject, audio::kProcessObjects);

  std::set<std::int32_t> seen;
  std::vector<MicProcess> active;
  for (const AudioObjectID object : objects) {
    std::int32_t pid = 0;
    bool isRunningInput = false;
    try {
      pid = static_cast<std::int32_t>(
          audio_.read(object, audio::kProcessPID, audio::kScopeGlobal, std::uint32_t{0}));
      isRunningInput = audio_.read(object, audio::kProcessIsRunningInput, audio::kScopeGlobal,
                                   std::uint32_t{0}) != 0;
    } catch (const AudioObject::Failure& failure) {
      // The process went away between the listing and the reads.
      if (failure.status() == audio::kBadObject) continue;
      // Any other failure aborts the whole snapshot.
      throw;
    }
    // A pid is marked seen even when it is not capturing, so its cached identity survives pauses
    // in input.
    seen.insert(pid);
    if (!isRunningInput) continue;

    auto known = identities_.find(pid);
    if (known == identities_.end()) {
      // The id and the client's name only feed the naming, so a cached identity needs
      // neither.
      const auto bundleId = optionalString(audio_, object, audio::kProcessBundleID);
      const auto applicationName = optionalString(audio_, object, audio::kObjectName);
      known = identities_.emplace(pid, apps_.identity(pid, bundleId, applicationName)).first;
    }
    active.push_back(MicProcess{pid, known->second.name, known->second.bundleId, true});
  }

  // Identities of pids no longer listed are dropped, so a recycled pid is identified afresh.
  std::erase_if(identities_, [&](const auto& item) { return !seen.contains(item.first); });
  // A stable sort keeps list order among entries that share a pid.
  std::stable_sort(active.begin(), active.end(), byPID);
  return active;
}

SystemMicSource::SystemMicSource(AudioHardware& hardware, RunningApps apps)
    : activity(hardware, std::move(apps)), hardware_(hardware) {
  ListenerID id = 0;
  const PropertyAddress address{audio::kServiceIsRunning, audio::kScopeGlobal, 0};
  if (hardware_.addPropertyListener(
          audio::kSystemObject, address,
          [this] {
            const bool running = serviceIsRunning();
            // Each transition from not running to running counts as one return; if registration
            // fails, serviceListener_ stays empty and nothing is counted.
            if (running && !wasRunning_) ++returns_;
            wasRunning_ = running;
          },
          id) == audio::kNoError) {
    serviceListener_ = id;
  }
}

SystemMicSource::~SystemMicSource() {
  // Only a listener that registered is removed, using the same address it was added under.
  if (serviceListener_) {
    hardware_.removePropertyListener(audio::kSystemObject,
                                     {audio::kServiceIsRunning, audio::kScopeGlobal, 0},
                                     *serviceListener_);
  }
}

bool SystemMicSource::serviceIsRunning() { return AudioObject(hardware_).serviceIsRunning(); }

// Always a single snapshot taken now; afterMs is ignored.
std::vector<std::vector<MicProcess>> SystemMicSource::snapshots(std::int64_t /*afterMs*/) {
  return {activity.snapshot()};
}

std::vector<MicChange> MicWatchDiff::changes(const std::vector<MicProcess>& snapshot,
                                             bool holdStops) {
  std::map<std::int32_t, MicProcess> current;
  for (const MicProcess& process : snapshot) {
    // Inactive entries and this program's own pid never count as running.
    if (!process.isActive || process.pid == ownPID_) continue;
    current.emplace(process.pid, process);  // the first occurrence of a pid wins
  }

  std::vector<MicChange> changes;
  for (const auto& [pid, process] : current) {
    if (!running_.contains(pid)) changes.push_back(MicChange{process, true});
  }
  for (const auto& [pid, process] : running_) {
    if (current.contains(pid)) continue;
    // With holdStops, a vanished process stays in running_ and reports no stop. For example, if
    // pid 42 is absent under holdStops, nothing is reported; one stop change follows on a later
    // call with false if 42 is still absent.
    if (holdStops) {
      current.emplace(pid, process);
    } else {
      changes.push_back(MicChange{process, false});
    }
  }
  running_ = std::move(current);

  // Starts and stops for one pid are mutually exclusive, so sorting simply interleaves them in pid
  // order.
  std::stable_sort(changes.begin(), changes.end(), [](const MicChange& a, const MicChange& b) {
    return a.process.pid < b.process.pid;
  });
  return changes;
}

}  // namespace pellora
