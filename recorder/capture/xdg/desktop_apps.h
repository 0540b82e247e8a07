#pragma once

// The installed applications of the Linux desktop: the desktop files of the XDG applications
// folders, read through GIO. The folders are configurable so tests can use a fake one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// One installed application.
struct DesktopEntry {
  std::string id;  // desktop id without ".desktop"; a subfolder "kde/a.desktop" is "kde-a"
  std::filesystem::path path;
  std::string name;  // localised Name; may be empty
  // The program of Exec, resolved through PATH and symbolic links; empty when unknown or
  // when it is an interpreter or launcher (python3, env, flatpak, ...).
  std::filesystem::path executable;
  bool noDisplay = false;
};

// The installed applications of the desktop-file folders, in precedence order (the first
// folder holding a desktop id wins, as in the XDG lookup). Each file is read with GIO's
// GDesktopAppInfo, so hidden entries and failing TryExec checks count as not installed.
// The index is built on first use and rebuilt when a folder's modification time changes.
// Main thread only.
class DesktopApps {
 public:
  using Entry = DesktopEntry;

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
