/*
 * Finds the mount that holds a path and the block device behind it, using /proc/self/mountinfo.
 * Each line is split into fields, its octal escapes are undone, and it becomes an entry.
 * `mountContaining` picks among the entries, using the device number from stat when one is given.
 * `mount` ties these steps together for a live path. `run` runs a command through runChild with
 * the configured time-out and keeps its stdout only when it succeeds.
 */
#include "recorder/capture/mounts/disk_protection_environment.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "recorder/capture/mounts/child_process.h"
#include "recorder/capture/system_services.h"

namespace pellora::disk {

namespace {

// Undoes the kernel's "\ooo" escapes of space, tab, line feed and backslash.
std::string unescape(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The check needs three characters after the backslash. For "a\040b" this holds at i = 1, and
    // the escape becomes one character. A backslash without three octal digits after it is copied
    // as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Each digit adds three bits. For "040": 0<<6 | 4<<3 | 0 = 32, a space. For "134": 64 + 24
        // + 4 = 92, a backslash.
        plain.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                          (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

// A run of spaces gives empty pieces, and these are dropped. When no further space is found, `end`
// is npos, so the substr takes the rest of the line.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = line.find(' ', start);
    const std::string_view field = line.substr(start, end - start);
    if (!field.empty()) fields.push_back(field);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// Both sides must be non-empty and all digits. "8:1" gives 8 and 1, while "8:", ":1" and "8" fail.
bool parseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string majorText(text.substr(0, colon));
  const std::string minorText(text.substr(colon + 1));
  char* end = nullptr;
  major = static_cast<unsigned>(std::strtoul(majorText.c_str(), &end, 10));
  if (majorText.empty() || *end != '\0') return false;
  minor = static_cast<unsigned>(std::strtoul(minorText.c_str(), &end, 10));
  return !minorText.empty() && *end == '\0';
}

// A point matches only at a component boundary: "/home" holds "/home/a" and "/home" but not
// "/homework". The root point holds every absolute path.
bool isParentOrSame(std::string_view point, std::string_view path) {
  if (point == "/") return path.starts_with('/');
  return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

bool isBlockDevice(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

// The device node of a mount's file system, or empty when it has none. The source named
// in mountinfo is used when it is a block device; otherwise (for example "/dev/root") the
// kernel's name for the mount's device number is.
std::string blockDeviceOf(const MountInfoEntry& entry) {
  if (entry.source.starts_with("/dev/") && isBlockDevice(entry.source)) return entry.source;
  // A mount with major number 0 gets no sysfs lookup and so no device node.
  if (entry.major == 0) return {};
  std::ifstream uevent("/sys/dev/block/" + std::to_string(entry.major) + ":" +
                       std::to_string(entry.minor) + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVNAME=")) {
      // A line such as "DEVNAME=sda1" gives "/dev/sda1", which is returned only if that node
      // exists as a block device.
      const std::string node = "/dev/" + line.substr(8);
      return isBlockDevice(node) ? node : std::string();
    }
  }
  return {};
}

}  // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The line and its newline are consumed together; a last line without a newline consumes the
    // rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // id parent major:minor root point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = splitFields(line);
    // The optional fields sit between the six fixed fields and "-", so the search starts at index
    // 6. For "… 8:1 / /boot rw - ext4 /dev/sda1 rw" the separator is field 6, the type field 7 and
    // the source field 8.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // A line with fewer than six fields, or with no type and source after the separator, is
    // skipped.
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    MountInfoEntry entry;
    if (!parseDeviceNumber(fields[2], entry.major, entry.minor)) continue;
    entry.point = unescape(fields[4]);
    entry.fileSystem = unescape(fields[separator + 1]);
    entry.source = unescape(fields[separator + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<MountInfoEntry> mountContaining(const std::vector<MountInfoEntry>& mounts,
                                              std::string_view path, std::optional<dev_t> device) {
  // If no candidate mount carries the path's device number, the device is ignored and the choice
  // rests on the longest point alone.
  bool deviceMatches = false;
  if (device) {
    for (const MountInfoEntry& entry : mounts) {
      if (isParentOrSame(entry.point, path) && makedev(entry.major, entry.minor) == *device) {
        deviceMatches = true;
        break;
      }
    }
  }
  const MountInfoEntry* best = nullptr;
  for (const MountInfoEntry& entry : mounts) {
    if (!isParentOrSame(entry.point, path)) continue;
    if (deviceMatches && makedev(entry.major, entry.minor) != *device) continue;
    // `>=` lets a later line replace an earlier one whose point has the same length.
    if (best == nullptr || entry.point.size() >= best->point.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> SystemDiskEnvironment::realPath(const std::string& path) {
  // With a null buffer, realpath allocates the result, and unique_ptr frees it with free. Any
  // failure gives nullopt.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<DiskMount> SystemDiskEnvironment::mount(const std::string& path) {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  struct stat info {};
  std::optional<dev_t> device;
  // If stat fails, `device` stays empty and the mount is chosen by its point alone.
  if (::stat(path.c_str(), &info) == 0) device = info.st_dev;
  const std::optional<MountInfoEntry> entry =
      mountContaining(parseMountInfo(text.str()), path, device);
  if (!entry) return std::nullopt;
  // The block device is empty when none was found.
  return DiskMount{entry->point, entry->fileSystem, blockDeviceOf(*entry)};
}

std::optional<std::string> SystemDiskEnvironment::run(const std::string& executable,
                                                      const std::vector<std::string>& arguments) {
  // A non-zero exit, a signal, a time-out or a failed spawn all give nullopt; stderr is never
  // returned.
  ChildRun result = runChild(executable, arguments, commandTimeout_);
  if (!result.succeeded()) return std::nullopt;
  return std::move(result.out);
}

}  // namespace pellora::disk

namespace pellora {

std::unique_ptr<disk::DiskProtectionEnvironment> makeSystemDiskEnvironment(
    std::chrono::milliseconds commandTimeout) {
  return std::make_unique<disk::SystemDiskEnvironment>(commandTimeout);
}

}  // namespace pellora
