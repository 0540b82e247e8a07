#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "recorder/capture/running_apps.h"
#include "recorder/meeting/meeting_target.h"

namespace pellora::atspi {

// The running processes of a meeting program, as `RunningApps` finds them (by application id,
// else executable basename, folded into the outermost process, with the installed version),
// listed afresh at each look. Main thread only.
class ProcessTargets {
 public:
  explicit ProcessTargets(AppNaming::Roots roots = AppNaming::Roots::system(),
                          VersionRoots versionRoots = {});

  std::vector<MeetingTarget> list(std::span<const std::string_view> appIds,
                                  std::span<const std::string_view> executables);

 private:
  RunningApps apps_;
};

}  // namespace pellora::atspi
