#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pellora::pipewire {

// What the audio layer needs to know about processes, read from a procfs root ("/proc" on
// the system, a fake tree in tests). Stateless; any thread.
class ProcessTree {
 public:
  explicit ProcessTree(std::filesystem::path procRoot = "/proc") : root_(std::move(procRoot)) {}

  // The parent of `pid`, or nothing when the process is gone or unreadable.
  std::optional<std::int32_t> parent(std::int32_t pid) const;
  // True when `pid` or one of its ancestors is in `pids`.
  bool isWithin(std::int32_t pid, std::span<const std::int32_t> pids) const;
  // The Flatpak application id of a sandboxed process ([Application] name= of the
  // sandbox's /.flatpak-info), or nothing.
  std::optional<std::string> flatpakAppID(std::int32_t pid) const;

 private:
  std::filesystem::path root_;
};

}  // namespace pellora::pipewire
