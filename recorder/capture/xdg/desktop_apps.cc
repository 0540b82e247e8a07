/*
 * Indexes the desktop files of a list of folders in precedence order and answers lookups by id,
 * path, id prefix or executable. Each lookup first calls `refresh`, which rescans only when a
 * folder's modification time or readability changed since the last scan. Each file is loaded
 * through GIO's GDesktopAppInfo, and its Exec program is resolved to a canonical path unless it is
 * a launcher. Returned pointers point into `entries_`, which a rescan clears.
 */
#include "recorder/capture/xdg/desktop_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "recorder/common/glib_ptr.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// Programs that run someone else's code ("Exec=python3 app.py", "Exec=env X=1 app",
// "Exec=flatpak run ..."): their executable says nothing about which application runs.
bool isLauncher(std::string_view program) {
  // rfind gives npos when there is no slash, and npos + 1 is 0, so the whole string is used.
  // "/usr/bin/python3.11" gives "python3.11", a launcher.
  const std::string_view name = program.substr(program.rfind('/') + 1);
  static constexpr std::string_view kLaunchers[] = {
      "env",  "sh",  "bash", "dash",    "zsh",  "perl", "ruby", "java",
      "node", "gjs", "mono", "flatpak", "snap", "wine", "sudo", "pkexec"};
  if (name.starts_with("python")) return true;
  return std::find(std::begin(kLaunchers), std::end(kLaunchers), name) != std::end(kLaunchers);
}

fs::path resolvedProgram(const char* program) {
  // An empty path means the executable is unknown; `matching` skips such entries.
  if (program == nullptr || *program == '\0' || isLauncher(program)) return {};
  fs::path path;
  if (g_path_is_absolute(program)) {
    path = program;
  } else {
    GCharPtr found(g_find_program_in_path(program));
    if (!found) return {};
    path = found.get();
  }
  std::error_code error;
  // canonical resolves symbolic links but fails on a missing file; the lexically normal path is
  // then kept.
  fs::path canonical = fs::canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

}  // namespace

std::optional<DesktopApps::Entry> DesktopApps::read(const fs::path& path, std::string id) {
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
  // A hidden entry means "deleted" for its id.
  if (!info || g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
  Entry entry;
  entry.id = std::move(id);
  entry.path = path;
  if (const char* name = g_app_info_get_name(G_APP_INFO(info.get()))) entry.name = name;
  entry.executable = resolvedProgram(g_app_info_get_executable(G_APP_INFO(info.get())));
  entry.noDisplay = g_desktop_app_info_get_nodisplay(info.get());
  return entry;
}

void DesktopApps::refresh() {
  // An unreadable folder records nullopt, so a folder appearing or vanishing also causes a rescan.
  std::vector<std::optional<fs::file_time_type>> stamps;
  stamps.reserve(folders_.size());
  for (const fs::path& folder : folders_) {
    std::error_code error;
    const auto stamp = fs::last_write_time(folder, error);
    stamps.push_back(error ? std::nullopt : std::optional(stamp));
  }
  if (built_ && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  built_ = true;
  ++scans_;
  // Clearing invalidates every pointer handed out before this rescan.
  entries_.clear();

  // An id found in an earlier folder shadows every later file of that id, even when that
  // file does not load (a hidden entry deletes the id).
  std::set<std::string> seen;
  for (const fs::path& folder : folders_) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code error;
    // An error ends this folder's walk, keeping what was collected; a missing folder contributes
    // nothing.
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file()) continue;
      // "folder/kde/a.desktop" becomes "kde/a", then "kde-a".
      std::string id = path.lexically_relative(folder).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      files.emplace_back(std::move(id), path);
    }
    // Sorting by id, then path, fixes which of two files with the same id wins within one folder,
    // e.g. "kde-a.desktop" over "kde/a.desktop".
    std::sort(files.begin(), files.end());
    for (auto& [id, path] : files) {
      // The id is marked before reading, so a hidden or unloadable file still shadows later
      // folders.
      if (!seen.insert(id).second) continue;
      if (auto entry = read(path, id)) entries_.push_back(std::move(*entry));
    }
  }
}

const DesktopApps::Entry* DesktopApps::byId(std::string_view id) {
  refresh();
  for (const Entry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const DesktopApps::Entry* DesktopApps::byPath(const fs::path& path) {
  refresh();
  // Only lexical normalisation: symbolic links in either path are not resolved.
  const fs::path wanted = path.lexically_normal();
  for (const Entry& entry : entries_) {
    if (entry.path.lexically_normal() == wanted) return &entry;
  }
  return nullptr;
}

const DesktopApps::Entry* DesktopApps::firstWithPrefix(std::string_view prefix) {
  refresh();
  for (const Entry& entry : entries_) {
    if (entry.id.starts_with(prefix)) return &entry;
  }
  return nullptr;
}

std::vector<const DesktopApps::Entry*> DesktopApps::matching(bool (*match)(const Entry&,
                                                                           const fs::path&),
                                                             const fs::path& target) {
  refresh();
  std::vector<const Entry*> found;
  for (const Entry& entry : entries_) {
    if (!entry.executable.empty() && match(entry, target)) found.push_back(&entry);
  }
  // Stable, so precedence order is kept within the shown and the NoDisplay groups.
  std::stable_partition(found.begin(), found.end(),
                        [](const Entry* entry) { return !entry->noDisplay; });
  return found;
}

std::vector<const DesktopApps::Entry*> DesktopApps::byExecutable(const fs::path& executable) {
  // Lexical normalisation only: a match needs the caller's path to spell out the same canonical
  // path stored in the entry.
  return matching(
      [](const Entry& entry, const fs::path& target) { return entry.executable == target; },
      executable.lexically_normal());
}

std::vector<const DesktopApps::Entry*> DesktopApps::byExecutableFolder(const fs::path& folder) {
  return matching([](const Entry& entry,
                     const fs::path& target) { return entry.executable.parent_path() == target; },
                  folder.lexically_normal());
}

}  // namespace pellora
