#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "recorder/capture/app_naming.h"
#include "recorder/capture/executable_versions.h"
#include "recorder/capture/installed_versions.h"

namespace pellora {

// One running application found by `RunningApps::find`: its outermost process, the id it was
// found by (the application id, else the executable's name) and its installed version.
struct RunningApp {
  std::int32_t pid = 0;
  std::string id;
  std::optional<std::string> version{};

  bool operator==(const RunningApp&) const = default;
};

// The running processes of applications: which processes make up an application, its
// outermost process, its name and its installed version, for every command that asks.
//
// What is learnt of a process is kept under its pid and start time, so a process is named once
// and a pid reused by a new process is named afresh. The list of processes is read only by
// `refresh` (one listing of /proc and one stat read per process); between refreshes
// `processesOf` and `find` answer from that list without touching /proc, however often asked.
// Package versions are searched once per executable on a worker thread (`ExecutableVersions`),
// so a process's version is missing from the first answers until its search ends.
//
// Main thread only.
class RunningApps {
 public:
  explicit RunningApps(AppNaming::Roots roots = AppNaming::Roots::system(),
                       VersionRoots versionRoots = {});
  ~RunningApps();
  RunningApps(RunningApps&&) noexcept;
  RunningApps& operator=(RunningApps&&) noexcept;

  // Lists the running processes again; processes that are gone are forgotten.
  void refresh();

  // The processes of the last refresh whose application id is `appId`.
  std::unordered_set<std::int32_t> processesOf(std::string_view appId);

  // The running processes of a program (of the last refresh), by application id or executable
  // basename, folded into the outermost process of their application; ordered as the first
  // id or executable each matched, with the installed version when it is known.
  std::vector<RunningApp> find(std::span<const std::string_view> appIds,
                               std::span<const std::string_view> executables);

  // The application id (else the name) of the running application `pid` belongs to; nothing
  // when there is no such process. Reads the process now, not the last refresh's list.
  std::optional<std::string> appOf(std::int32_t pid);

  // The identity of the application `pid` belongs to (`AppNaming::identity`), worked out now:
  // hints from an audio client may name it differently from what is kept, and the caller
  // keeps it as long as it knows the process.
  AppIdentity identity(std::int32_t pid, const std::optional<std::string>& bundleId = {},
                       const std::optional<std::string>& applicationName = {});

 private:
  // What is known of one process; `startTime` tells it from a later process with its pid.
  struct Known {
    std::uint64_t startTime = 0;
    std::optional<AppIdentity> identity{};
    std::optional<std::int32_t> outermost{};
    std::optional<std::filesystem::path> executable{};  // empty once read: unreadable
    VersionLookup version{};
  };

  Known* know(std::int32_t pid);
  const AppIdentity& identityOf(std::int32_t pid, Known& known);
  const std::filesystem::path& executableOf(std::int32_t pid, Known& known);
  std::optional<std::string> version(std::int32_t pid, Known& known);

  std::unique_ptr<const ProcessFacts> facts_;
  AppNaming naming_;
  VersionRoots versionRoots_;
  std::unordered_map<std::int32_t, Known> known_;
  std::vector<std::int32_t> listed_;
  // Made with the first package search.
  std::unique_ptr<ExecutableVersions> packaged_;
};

}  // namespace pellora
