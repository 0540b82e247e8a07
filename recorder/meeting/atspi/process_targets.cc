/*
 * Lists a meeting program's running processes as targets: refreshes the running-app scan, then
 * moves each found app's process id, id and version into a MeetingTarget.
 */
#include "recorder/meeting/atspi/process_targets.h"

namespace pellora::atspi {

ProcessTargets::ProcessTargets(AppNaming::Roots roots, VersionRoots versionRoots)
    : apps_(std::move(roots), std::move(versionRoots)) {}

std::vector<MeetingTarget> ProcessTargets::list(std::span<const std::string_view> appIds,
                                                std::span<const std::string_view> executables) {
  // Refreshed first, so each call reports the processes running now.
  apps_.refresh();
  std::vector<MeetingTarget> targets;
  for (RunningApp& app : apps_.find(appIds, executables)) {
    targets.push_back(MeetingTarget{app.pid, std::move(app.id), std::move(app.version)});
  }
  return targets;
}

}  // namespace pellora::atspi
