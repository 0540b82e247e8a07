#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recorder/capture/app_naming.h"
#include "recorder/capture/procfs/process_facts.h"
#include "recorder/meeting/atspi/executable_versions.h"
#include "recorder/meeting/meeting_target.h"

namespace pellora::atspi {

// Where an installation keeps its version, read from files only (the program is never run).
struct VersionRoots {
  std::filesystem::path dpkg = "/var/lib/dpkg";
  std::filesystem::path snap = "/snap";
};

// The version of the sandboxed program a process runs: the Flatpak's metainfo release (seen
// through the process's root) or the snap's snap.yaml.
std::optional<std::string> sandboxVersion(std::int32_t pid, const SandboxApp& sandbox,
                                          const std::filesystem::path& proc = "/proc",
                                          const VersionRoots& roots = {});

// The version of the installed program behind `executable`: the Debian package that owns it,
// else a version file beside it ("version.txt", "VERSION", "version"). Reads every package's
// file list (slow: for a worker thread); gives up with nothing once `stop` is requested.
std::optional<std::string> packagedVersion(const std::filesystem::path& executable,
                                           const VersionRoots& roots = {},
                                           std::stop_token stop = {});

// The running processes of a program, by application id or executable basename, folded
// into the outermost process of their application. Keeps what it learnt about each process
// (keyed by pid and start time, its version included) so a poll costs one stat read per
// process; package versions are searched once per executable on a worker thread, so a
// process's version is missing from the first polls until its search ends. Main thread only.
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
    // Once known; an inner nothing is a version that cannot be found.
    std::optional<std::optional<std::string>> version;
  };
  Known* know(std::int32_t pid);
  std::optional<std::string> version(std::int32_t pid, Known& known);

  std::filesystem::path proc_;
  AppNaming naming_;
  ProcessFacts facts_;
  VersionRoots versionRoots_;
  std::unordered_map<std::int32_t, Known> known_;
  ExecutableVersions packaged_;
};

}  // namespace pellora::atspi
