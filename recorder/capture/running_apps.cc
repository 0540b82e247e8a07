/*
 * Tracks running processes and what has been learnt of each, keyed by pid and checked against
 * start time. refresh lists /proc and stat-reads each entry, rebuilding listed_ and pruning
 * known_; processesOf and find answer from that list, filling identity, executable and outermost
 * process lazily through AppNaming and ProcessFacts. know re-reads a start time for callers acting
 * on a pid now, replacing stale entries. Versions come from the sandbox at once or from an
 * ExecutableVersions worker made on first need.
 */
#include "recorder/capture/running_apps.h"

#include <algorithm>
#include <map>

#include "recorder/capture/executable_versions.h"
#include "recorder/capture/procfs/process_facts.h"

namespace pellora {

// facts_ is declared before naming_, so roots.proc is read before roots is moved away.
RunningApps::RunningApps(AppNaming::Roots roots, VersionRoots versionRoots)
    : facts_(std::make_unique<ProcessFacts>(roots.proc)),
      naming_(std::move(roots)),
      versionRoots_(std::move(versionRoots)) {}

RunningApps::~RunningApps() = default;
RunningApps::RunningApps(RunningApps&&) noexcept = default;
RunningApps& RunningApps::operator=(RunningApps&&) noexcept = default;

RunningApps::Known* RunningApps::know(std::int32_t pid) {
  const auto started = facts_->startTime(pid);
  // A process whose stat can no longer be read is forgotten at once and null is returned.
  if (!started) {
    known_.erase(pid);
    return nullptr;
  }
  const auto found = known_.find(pid);
  if (found != known_.end() && found->second.startTime == *started) return &found->second;
  // A new or reused pid starts over with only its start time, dropping any identity, executable,
  // outermost process or version learnt for the old process.
  return &(known_[pid] = Known{.startTime = *started});
}

const AppIdentity& RunningApps::identityOf(std::int32_t pid, Known& known) {
  if (!known.identity) known.identity = naming_.identity(pid);
  return *known.identity;
}

const std::filesystem::path& RunningApps::executableOf(std::int32_t pid, Known& known) {
  if (!known.executable)
    known.executable = facts_->executable(pid).value_or(std::filesystem::path());
  return *known.executable;
}

std::optional<std::string> RunningApps::version(std::int32_t pid, Known& known) {
  if (!known.version.settled) {
    // A sandboxed process's version is looked up directly; a process with no readable executable
    // settles with no version.
    if (const auto sandbox = facts_->sandboxApp(pid)) {
      known.version = VersionLookup::found(sandboxVersion(*facts_, pid, *sandbox, versionRoots_));
    } else if (const std::filesystem::path& executable = executableOf(pid, known);
               executable.empty()) {
      known.version = VersionLookup::found(std::nullopt);
    } else {
      // The worker is made on the first packaged lookup and captures a copy of the version roots.
      if (!packaged_) {
        packaged_ = std::make_unique<ExecutableVersions>(
            [roots = versionRoots_](const std::filesystem::path& file, std::stop_token stop) {
              return packagedVersion(file, roots, std::move(stop));
            });
      }
      // Nothing yet while the worker searches; asked again at the next answer.
      known.version = packaged_->version(executable);
    }
  }
  return known.version.version;
}

void RunningApps::refresh() {
  listed_.clear();
  for (const std::int32_t pid : facts_->processes()) {
    const auto started = facts_->startTime(pid);
    if (!started) continue;  // gone since the listing
    listed_.push_back(pid);
    const auto [at, inserted] = known_.try_emplace(pid, Known{.startTime = *started});
    // The same pid with another start time is another process.
    if (!inserted && at->second.startTime != *started) at->second = Known{.startTime = *started};
  }
  // Sorted so the erase below can binary-search it; entries that know() added for pids absent from
  // this listing are pruned too.
  std::sort(listed_.begin(), listed_.end());
  std::erase_if(known_, [&](const auto& entry) {
    return !std::binary_search(listed_.begin(), listed_.end(), entry.first);
  });
}

std::unordered_set<std::int32_t> RunningApps::processesOf(std::string_view appId) {
  std::unordered_set<std::int32_t> pids;
  for (const std::int32_t pid : listed_) {
    const auto found = known_.find(pid);
    // appOf may have dropped a listed pid from known_ when its stat became unreadable.
    if (found == known_.end()) continue;
    if (identityOf(pid, found->second).bundleId == appId) pids.insert(pid);
  }
  return pids;
}

std::vector<RunningApp> RunningApps::find(std::span<const std::string_view> appIds,
                                          std::span<const std::string_view> executables) {
  struct Match {
    std::size_t rank;
    std::int32_t pid;
    std::string id;
  };
  std::vector<Match> matches;
  for (const std::int32_t pid : listed_) {
    const auto found = known_.find(pid);
    if (found == known_.end()) continue;
    Known& known = found->second;
    const std::optional<std::string>& appId = identityOf(pid, known).bundleId;
    if (appId) {
      const auto at = std::find(appIds.begin(), appIds.end(), *appId);
      if (at != appIds.end()) {
        // An application id match ranks by its index in appIds and skips the executable test.
        matches.push_back({static_cast<std::size_t>(at - appIds.begin()), pid, *appId});
        continue;
      }
    }
    const std::string name = executableOf(pid, known).filename().string();
    if (name.empty()) continue;
    const auto at = std::find(executables.begin(), executables.end(), name);
    if (at != executables.end()) {
      // Executable matches rank after every id: with appIds {"a","b"} and executables {"x"}, a
      // match by "x" gets rank 2. The id kept is the application id when there is one, else the
      // basename.
      matches.push_back({appIds.size() + static_cast<std::size_t>(at - executables.begin()), pid,
                         appId.value_or(name)});
    }
  }

  // Helpers and renderers fold into the process that the user started.
  std::map<std::int32_t, Match> outermost;
  for (Match& match : matches) {
    Known& known = known_.at(match.pid);
    if (!known.outermost) known.outermost = naming_.outermostApp(match.pid);
    const std::int32_t outer = *known.outermost;
    const auto [at, inserted] = outermost.try_emplace(outer, match);
    // Per outermost process the lowest-ranked match keeps its id, while the pid always becomes the
    // outer one.
    if (!inserted && match.rank < at->second.rank) at->second = match;
    at->second.pid = outer;
  }
  std::vector<Match> ordered;
  for (auto& [pid, match] : outermost) ordered.push_back(std::move(match));
  // Stable, so equal ranks keep the map's ascending outer-pid order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Match& a, const Match& b) { return a.rank < b.rank; });

  std::vector<RunningApp> apps;
  for (Match& match : ordered) {
    // The outer process may not be in the listing, so know reads its start time now; if it has
    // ended, no version is given.
    Known* known = know(match.pid);
    apps.push_back({match.pid, std::move(match.id),
                    known != nullptr ? version(match.pid, *known) : std::nullopt});
  }
  return apps;
}

std::optional<std::string> RunningApps::appOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  Known* known = know(pid);
  if (known == nullptr) return std::nullopt;
  if (!known->outermost) known->outermost = naming_.outermostApp(pid);
  const std::int32_t outer = *known->outermost;
  // When the outermost process ended meanwhile, the process stands for its application.
  Known* outerKnown = outer == pid ? nullptr : know(outer);
  const AppIdentity& identity =
      outerKnown != nullptr ? identityOf(outer, *outerKnown) : identityOf(pid, *known);
  return identity.bundleId ? *identity.bundleId : identity.name;
}

AppIdentity RunningApps::identity(std::int32_t pid, const std::optional<std::string>& bundleId,
                                  const std::optional<std::string>& applicationName) {
  return naming_.identity(pid, bundleId, applicationName);
}

}  // namespace pellora
