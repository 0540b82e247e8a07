#pragma once

// What application naming reads of the Linux desktop: process facts from procfs and the
// installed applications' desktop files through GIO. Both read from configurable roots so
// tests can use a fake /proc tree and a fake applications folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// A sandboxed application a process runs in.
struct SandboxApp {
  enum class Kind { flatpak, snap };
  Kind kind = Kind::flatpak;
  std::string id;         // the Flatpak app id, or the snap's name
  std::string desktopId;  // the desktop file it exports, without ".desktop"; may be empty

  bool operator==(const SandboxApp&) const = default;
};

// The desktop file a launcher said it started, from the process environment.
struct LaunchedDesktopFile {
  std::filesystem::path path;
  std::int32_t launchedPID = 0;

  bool operator==(const LaunchedDesktopFile&) const = default;
};

// Reads of /proc/<pid>/. Stateless; any thread. Every read of a process that is gone or not
// readable (another user's) answers nothing.
class ProcessFacts {
 public:
  explicit ProcessFacts(std::filesystem::path procRoot = "/proc") : root_(std::move(procRoot)) {}

  std::optional<std::int32_t> parent(std::int32_t pid) const;
  // The target of the exe link, without the kernel's " (deleted)" mark.
  std::optional<std::filesystem::path> executable(std::int32_t pid) const;
  // The kernel's command name (at most 15 bytes), as stored.
  std::optional<std::string> commandName(std::int32_t pid) const;
  // The Flatpak sandbox (its /.flatpak-info, else its systemd scope) or snap confinement
  // (its snap.<name>.<app> cgroup) of the process.
  std::optional<SandboxApp> sandboxApp(std::int32_t pid) const;
  // GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID of its environment.
  std::optional<LaunchedDesktopFile> launchedDesktopFile(std::int32_t pid) const;

 private:
  std::filesystem::path root_;
};

// The installed applications of the desktop-file folders, in precedence order (the first
// folder holding a desktop id wins, as in the XDG lookup). Each file is read with GIO's
// GDesktopAppInfo, so hidden entries and failing TryExec checks count as not installed.
// The index is built on first use and rebuilt when a folder's modification time changes.
// Main thread only.
class DesktopApps {
 public:
  struct Entry {
    std::string id;  // desktop id without ".desktop"; a subfolder "kde/a.desktop" is "kde-a"
    std::filesystem::path path;
    std::string name;  // localised Name; may be empty
    // The program of Exec, resolved through PATH and symbolic links; empty when unknown or
    // when it is an interpreter or launcher (python3, env, flatpak, ...).
    std::filesystem::path executable;
    bool noDisplay = false;
  };

  explicit DesktopApps(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

  const Entry* byId(std::string_view id);
  const Entry* byPath(const std::filesystem::path& path);
  // The first entry (in precedence order) whose id starts with `prefix`.
  const Entry* firstWithPrefix(std::string_view prefix);
  // Entries that start exactly this program; shown entries before NoDisplay ones.
  std::vector<const Entry*> byExecutable(const std::filesystem::path& executable);
  // Entries whose program lives in `folder`; shown entries before NoDisplay ones.
  std::vector<const Entry*> byExecutableFolder(const std::filesystem::path& folder);

  // Reads one desktop file; nothing when GIO does not load it as an application.
  static std::optional<Entry> read(const std::filesystem::path& path, std::string id);

  // How many times the folders were scanned; for tests of the cache.
  std::size_t scans() const { return scans_; }

 private:
  void refresh();
  std::vector<const Entry*> matching(bool (*match)(const Entry&, const std::filesystem::path&),
                                     const std::filesystem::path& target);

  std::vector<std::filesystem::path> folders_;
  std::vector<std::optional<std::filesystem::file_time_type>> stamps_;
  std::vector<Entry> entries_;  // precedence order, one per id
  bool built_ = false;
  std::size_t scans_ = 0;
};

}  // namespace pellora
