#pragma once

// What this program reads of other processes, from /proc/<pid>/: for naming the application
// a process belongs to and for the tap's exclusions. The root is configurable so tests can use
// a fake /proc tree.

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

  // The processes running now: the numeric entries of the root, in no particular order.
  std::vector<std::int32_t> processes() const;
  // When the process started (field 22 of stat, clock ticks since boot): with the pid, it
  // names one process, since a pid is reused only by a process that starts later.
  std::optional<std::uint64_t> startTime(std::int32_t pid) const;
  std::optional<std::int32_t> parent(std::int32_t pid) const;
  // The target of the exe link, without the kernel's " (deleted)" mark.
  std::optional<std::filesystem::path> executable(std::int32_t pid) const;
  // The kernel's command name (at most 15 bytes), as stored.
  std::optional<std::string> commandName(std::int32_t pid) const;
  // The first word of argv[0] as the process shows it in its cmdline (a process may have
  // rewritten it); nothing when it is empty, as for a kernel thread.
  std::optional<std::string> programArgument(std::int32_t pid) const;
  // The Flatpak sandbox (its /.flatpak-info, else its systemd scope) or snap confinement
  // (its snap.<name>.<app> cgroup) of the process.
  std::optional<SandboxApp> sandboxApp(std::int32_t pid) const;
  // The Flatpak app id of a sandboxed process: [Application] name= of the sandbox's
  // /.flatpak-info, read as a key file.
  std::optional<std::string> flatpakAppID(std::int32_t pid) const;
  // GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID of its environment.
  std::optional<LaunchedDesktopFile> launchedDesktopFile(std::int32_t pid) const;
  // At most `limit` bytes of the file `relative` as the process sees its file system (through
  // its root link: a sandbox's own files).
  std::optional<std::string> fileInRoot(std::int32_t pid, const std::filesystem::path& relative,
                                        std::size_t limit) const;

 private:
  std::filesystem::path root_;
};

}  // namespace pellora
