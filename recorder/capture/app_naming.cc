/*
 * Finds the application a process belongs to and gives its display name and id. outermostApp
 * climbs the parent links that ProcessFacts reports for as long as sameApp holds between
 * neighbours. identity then takes that root's sandbox id, or a desktop file from DesktopApps found
 * by launcher, executable, folder or bundleId. Its name falls back to the audio client's name and
 * then the command name. Roots fixes every folder read; the two back ends are built from it once
 * in the constructor and shared by all lookups.
 */
#include "recorder/capture/app_naming.h"

#include <glib.h>

#include <algorithm>

#include "recorder/capture/procfs/process_facts.h"
#include "recorder/capture/xdg/desktop_apps.h"
#include "recorder/common/glib_ptr.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// Process chains are short; the bound only guards against a cycle seen through pid reuse.
constexpr int kMaxAncestors = 64;
// The longest command name the kernel keeps (TASK_COMM_LEN less its terminating NUL).
constexpr std::size_t kCommandNameLimit = 15;

// Keeps the first occurrence, so precedence order holds and a folder listed twice (the user's data
// dir also named in the system dirs) is indexed once. Paths are compared as written, not
// normalised.
void appendOnce(std::vector<fs::path>& folders, fs::path folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
    folders.push_back(std::move(folder));
  }
}

}  // namespace

std::vector<fs::path> AppNaming::Roots::defaultSharedExecutableFolders() {
  return {"/bin",           "/sbin",
          "/usr/bin",       "/usr/sbin",
          "/usr/local/bin", "/usr/local/sbin",
          "/usr/games",     "/usr/local/games",
          "/usr/libexec",   "/usr/local/libexec",
          "/usr/lib",       "/usr/lib64",
          "/lib",           "/lib64",
          "/snap/bin"};
}

AppNaming::Roots AppNaming::Roots::system() {
  Roots roots;
  appendOnce(roots.applications, fs::path(g_get_user_data_dir()) / "applications");
  // The GLib list is null-terminated; walking it after the user's folder keeps the user's desktop
  // files ahead of the system's.
  for (const gchar* const* folder = g_get_system_data_dirs(); *folder != nullptr; ++folder) {
    appendOnce(roots.applications, fs::path(*folder) / "applications");
  }
  // The Flatpak and snap exports go last and are skipped by appendOnce when XDG_DATA_DIRS already
  // names them.
  appendOnce(roots.applications,
             fs::path(g_get_user_data_dir()) / "flatpak/exports/share/applications");
  appendOnce(roots.applications, "/var/lib/flatpak/exports/share/applications");
  appendOnce(roots.applications, "/var/lib/snapd/desktop/applications");

  const fs::path home = g_get_home_dir();
  // Appended after the defaults, so a program in ~/bin or ~/.local/bin is never folded with its
  // neighbours or matched by folder.
  roots.sharedExecutableFolders.push_back(home / ".local/bin");
  roots.sharedExecutableFolders.push_back(home / "bin");
  return roots;
}

struct AppNaming::Process {
  std::optional<fs::path> executable;
  std::optional<SandboxApp> sandbox;
};

// The other members read roots_, which is valid only because roots_ is declared, and so
// initialised, before them.
AppNaming::AppNaming(Roots roots)
    : roots_(std::move(roots)),
      facts_(std::make_unique<ProcessFacts>(roots_.proc)),
      desktop_(std::make_unique<DesktopApps>(roots_.applications)) {}

AppNaming::~AppNaming() = default;
AppNaming::AppNaming(AppNaming&&) noexcept = default;
AppNaming& AppNaming::operator=(AppNaming&&) noexcept = default;

AppNaming::Process AppNaming::process(std::int32_t pid) const {
  return {facts_->executable(pid), facts_->sandboxApp(pid)};
}

// Lexical normalisation lets "/usr/lib/../bin" match "/usr/bin"; symlinks are not resolved.
bool AppNaming::isShared(const fs::path& folder) const {
  const fs::path normal = folder.lexically_normal();
  return std::find(roots_.sharedExecutableFolders.begin(), roots_.sharedExecutableFolders.end(),
                   normal) != roots_.sharedExecutableFolders.end();
}

// If either side is sandboxed, both must be, with the same kind and id; a sandboxed child of an
// unsandboxed launcher never folds. Otherwise /opt/app/app and /opt/app/helper fold, /usr/bin/bash
// and /usr/bin/python do not, and an unreadable executable stops folding.
bool AppNaming::sameApp(const Process& child, const Process& parent) const {
  if (child.sandbox || parent.sandbox) {
    return child.sandbox && parent.sandbox && child.sandbox->kind == parent.sandbox->kind &&
           child.sandbox->id == parent.sandbox->id;
  }
  if (!child.executable || !parent.executable) return false;
  if (*child.executable == *parent.executable) return true;
  const fs::path folder = child.executable->parent_path();
  return folder == parent.executable->parent_path() && !isShared(folder);
}

// Only neighbours are compared, so a chain folds step by step even when its two ends would not
// match directly. The climb stops at a missing parent, pid 1 or below, a self-parent, another
// application, or 64 steps.
std::int32_t AppNaming::outermostApp(std::int32_t pid) const {
  std::int32_t current = pid;
  Process currentProcess = process(current);
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    const auto parent = facts_->parent(current);
    // pid 1 is the init system or a sandbox's own init, never the application.
    if (!parent || *parent <= 1 || *parent == current) break;
    Process parentProcess = process(*parent);
    if (!sameApp(currentProcess, parentProcess)) break;
    current = *parent;
    currentProcess = std::move(parentProcess);
  }
  return current;
}

// The launcher's desktop file wins only when its launched pid is `pid` or an ancestor up to
// `root`. After that come the first entry starting root's executable, then, outside shared
// folders, the first entry for a program in its folder.
const DesktopEntry* AppNaming::desktopOf(std::int32_t root, std::int32_t pid) {
  // A launcher's word counts only for the process it started (or one it exec'd into):
  // everything started from that process inherits the same environment.
  if (const auto launched = facts_->launchedDesktopFile(root)) {
    bool launchedInChain = false;
    std::int32_t current = pid;
    for (int depth = 0; depth < kMaxAncestors && current > 1; ++depth) {
      if (current == launched->launchedPID) {
        launchedInChain = true;
        break;
      }
      // Checked after the launched-pid test, so root itself may be the launched process.
      if (current == root) break;
      const auto parent = facts_->parent(current);
      if (!parent) break;
      current = *parent;
    }
    if (launchedInChain) {
      if (const auto* entry = desktop_->byPath(launched->path)) return entry;
    }
  }
  const auto executable = facts_->executable(root);
  if (!executable) return nullptr;
  if (const auto found = desktop_->byExecutable(*executable); !found.empty()) return found.front();
  const fs::path folder = executable->parent_path();
  // Without this skip, any program in /usr/bin would take the desktop file of another program
  // there.
  if (!isShared(folder)) {
    if (const auto found = desktop_->byExecutableFolder(folder); !found.empty()) {
      return found.front();
    }
  }
  return nullptr;
}

AppIdentity AppNaming::identity(std::int32_t pid, const std::optional<std::string>& bundleId,
                                const std::optional<std::string>& applicationName) {
  const std::int32_t root = outermostApp(pid);

  std::optional<std::string> id;
  const DesktopApps::Entry* desktop = nullptr;
  // The sandbox is read from the root, and its id is kept even when no desktop file is found.
  if (const auto sandbox = facts_->sandboxApp(root)) {
    id = sandbox->id;
    if (!sandbox->desktopId.empty()) desktop = desktop_->byId(sandbox->desktopId);
    if (desktop == nullptr && sandbox->kind == SandboxApp::Kind::snap) {
      // A snap with id "foo" falls back to the first desktop id beginning "foo_".
      desktop = desktop_->firstWithPrefix(sandbox->id + "_");
    }
  } else {
    desktop = desktopOf(root, pid);
    // The audio layer's id is consulted only for unsandboxed processes, and only when the process
    // chain gave no desktop file.
    if (desktop == nullptr && bundleId && !bundleId->empty()) {
      std::string_view wanted = *bundleId;
      // ".desktop" is 8 bytes: "org.app.Foo.desktop" becomes "org.app.Foo".
      if (wanted.ends_with(".desktop")) wanted.remove_suffix(8);
      desktop = desktop_->byId(wanted);
    }
    if (desktop != nullptr) id = desktop->id;
  }

  if (desktop != nullptr && !desktop->name.empty()) return {desktop->name, id};
  if (applicationName && !applicationName->empty()) return {*applicationName, id};
  return {executableName(root), id};
}

// A 15-byte "gnome-control-c" becomes "gnome-control-center" when the executable's file name
// starts with it. An empty name matches any file name, so the executable's name (else argv[0]'s)
// is taken whole.
std::string AppNaming::executableName(std::int32_t pid) const {
  std::string name = facts_->commandName(pid).value_or("");
  // The kernel keeps at most 15 bytes of the name: a name that long may have been cut, and
  // the executable's file name (else argv[0]'s) completes it when it begins with it. A shorter
  // name is whole, and may rightly differ from the executable: a script's name where the
  // executable is its interpreter, a name a program gave itself, the link it was started by.
  if (name.size() >= kCommandNameLimit || name.empty()) {
    const auto completes = [&](const std::optional<fs::path>& file) {
      if (!file) return false;
      std::string candidate = file->filename().string();
      if (candidate.empty() || !candidate.starts_with(name)) return false;
      name = std::move(candidate);
      return true;
    };
    const auto argument = [&]() -> std::optional<fs::path> {
      if (auto word = facts_->programArgument(pid)) return fs::path(*word);
      return std::nullopt;
    };
    // argv[0] is tried only when the executable is unreadable or does not extend the name.
    if (!completes(facts_->executable(pid))) completes(argument());
  }
  if (name.empty()) return "Unknown app";
  // Invalid UTF-8 bytes are replaced, and the result is copied into the returned string.
  const GCharPtr valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
  return valid.get();
}

}  // namespace pellora
