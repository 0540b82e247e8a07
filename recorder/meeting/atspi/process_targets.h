#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recorder/capture/app_naming.h"
#include "recorder/capture/procfs/process_facts.h"
#include "recorder/meeting/meeting_target.h"

namespace pellora::atspi {

// Where an installation keeps its version, read from files only (the program is never run).
struct VersionRoots {
  std::filesystem::path dpkg = "/var/lib/dpkg";
  std::filesystem::path snap = "/snap";
};

// The version of the installed program behind `executable`: the Flatpak's metainfo release
// (seen through the process's root), the snap's snap.yaml, the Debian package that owns the
// executable, else a version file beside it ("version.txt", "VERSION", "version").
std::optional<std::string> installedVersion(std::int32_t pid,
                                            const std::filesystem::path& executable,
                                            const std::optional<SandboxApp>& sandbox,
                                            const std::filesystem::path& proc = "/proc",
                                            const VersionRoots& roots = {});

// The running processes of a program, by application id or executable basename, folded
// into the outermost process of their application. Keeps what it learnt about each process
// (keyed by pid and start time) so a poll costs one stat read per process. Main thread only.
class ProcessTargets {
 public:
  explicit ProcessTargets(AppNaming::Roots roots = AppNaming::Roots::system(),
                          VersionRoots versionRoots = {});

  std::vector<MeetingTarget> list(std::span<const std::string_view> appIds,
                                  std::span<const std::string_view> executables);

 private:
  struct Known {
    std::string startTime;
    std::optional<std::string> appId;
    std::string executableName;
    std::filesystem::path executable;
  };
  const Known* know(std::int32_t pid);
  std::optional<std::string> version(std::int32_t pid, const Known& known);

  std::filesystem::path proc_;
  AppNaming naming_;
  ProcessFacts facts_;
  VersionRoots versionRoots_;
  std::unordered_map<std::int32_t, Known> known_;
  std::map<std::filesystem::path, std::optional<std::string>> versions_;
};

}  // namespace pellora::atspi
