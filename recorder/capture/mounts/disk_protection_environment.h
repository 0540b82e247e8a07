#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/capture/disk_protection.h"

namespace pellora::disk {

// One line of /proc/self/mountinfo, with the octal escapes of its texts undone.
struct MountInfoEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string point;
  std::string fileSystem;  // "type" or "type.subtype"
  std::string source;      // "/dev/sda1", "//server/share", "tmpfs", ...
  bool operator==(const MountInfoEntry&) const = default;
};

// Malformed lines are skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// The mount holding the absolute, resolved `path`: among the mounts whose point is the path
// or one of its parent folders (and, when `device` is given and some of them match it, only
// those on that device), the one with the longest point; of equal points the later one,
// which is mounted over the earlier.
std::optional<MountInfoEntry> mountContaining(const std::vector<MountInfoEntry>& mounts,
                                              std::string_view path,
                                              std::optional<dev_t> device = std::nullopt);

// The real environment: realpath(3), /proc/self/mountinfo and child processes that are
// terminated after `commandTimeout`. Stateless; any thread.
class SystemDiskEnvironment final : public DiskProtectionEnvironment {
 public:
  explicit SystemDiskEnvironment(std::chrono::milliseconds commandTimeout)
      : commandTimeout_(commandTimeout) {}

  std::optional<std::string> realPath(const std::string& path) override;
  std::optional<DiskMount> mount(const std::string& path) override;
  std::optional<std::string> run(const std::string& executable,
                                 const std::vector<std::string>& arguments) override;

 private:
  std::chrono::milliseconds commandTimeout_;
};

}  // namespace pellora::disk
