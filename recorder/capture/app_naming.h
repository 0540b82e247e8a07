#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// The back ends naming reads through (procfs/process_facts.h, xdg/desktop_apps.h).
class ProcessFacts;
class DesktopApps;
struct DesktopEntry;

// How an application is shown to the user: its display name and its application id (the
// Flatpak or snap app id, else its desktop file's id), when it has one.
struct AppIdentity {
  std::string name;
  std::optional<std::string> bundleId;

  bool operator==(const AppIdentity&) const = default;
};

// Names the application a process belongs to. Helper processes are folded into the
// application that started them: the "running application" of a process is its outermost
// ancestor that belongs to the same installed application (the same Flatpak or snap app, the
// same executable, or an executable in the same application folder).
//
// Never fails; the last resort is "Unknown app". Main thread only (the desktop-file index is
// cached and rebuilt when an applications folder changes).
class AppNaming {
 public:
  struct Roots {
    std::filesystem::path proc = "/proc";
    // Desktop-file folders, highest precedence first.
    std::vector<std::filesystem::path> applications{};
    // Folders that hold unrelated programs side by side: an executable there is its own
    // application, never folded with its neighbours.
    std::vector<std::filesystem::path> sharedExecutableFolders = defaultSharedExecutableFolders();

    // The live system: /proc and the XDG data folders' "applications" (the user's first, then
    // the system's, then the Flatpak and snap exports when they are not among them).
    static Roots system();
    static std::vector<std::filesystem::path> defaultSharedExecutableFolders();
  };

  explicit AppNaming(Roots roots = Roots::system());
  ~AppNaming();
  AppNaming(AppNaming&&) noexcept;
  AppNaming& operator=(AppNaming&&) noexcept;

  // The identity of the application `pid` belongs to. `bundleId` is the id the audio layer
  // reports for the process and `applicationName` the name its audio client gave, both
  // possibly absent. The id: the sandbox's app id, else the desktop file of the running
  // application (the one its launcher named, else the one that starts its executable or a
  // program in its application folder), else the desktop file with id `bundleId`, else
  // none. The name: that desktop file's Name, else `applicationName`, else the running
  // application's command name (made whole when the kernel cut it to 15 bytes), else
  // "Unknown app".
  AppIdentity identity(std::int32_t pid, const std::optional<std::string>& bundleId = {},
                       const std::optional<std::string>& applicationName = {});
  // The outermost ancestor of `pid` (or `pid` itself) that belongs to the same application.
  std::int32_t outermostApp(std::int32_t pid) const;

  DesktopApps& desktopApps() { return *desktop_; }

 private:
  struct Process;

  Process process(std::int32_t pid) const;
  bool sameApp(const Process& child, const Process& parent) const;
  bool isShared(const std::filesystem::path& folder) const;
  const DesktopEntry* desktopOf(std::int32_t root, std::int32_t pid);
  // The command name of `pid`, completed from the executable's file name (else argv[0]'s)
  // when the kernel may have cut it; invalid UTF-8 replaced; else "Unknown app".
  std::string executableName(std::int32_t pid) const;

  Roots roots_;
  std::unique_ptr<const ProcessFacts> facts_;
  std::unique_ptr<DesktopApps> desktop_;
};

}  // namespace pellora
