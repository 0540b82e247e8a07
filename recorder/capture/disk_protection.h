#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a folder lies on an encrypted disk. The decision logic talks to the system only
// through `DiskProtectionEnvironment`, so it runs unchanged against canned answers.
//
// These types live in their own namespace: the command line keeps a wire-format reading of
// the same name for its message and maps this one onto it.
namespace pellora::disk {

enum class DiskProtectionState { on, off, pending, unknown };
std::string_view rawValue(DiskProtectionState state);

struct DiskProtectionReading {
  enum class Disk { system, other, network };
  // The source that decided: the block-device stack ("dm-crypt").
  enum class Scheme { dmCrypt };

  DiskProtectionState state = DiskProtectionState::unknown;
  Disk disk = Disk::other;
  std::optional<std::string> name;  // volume label (other disks only)
  std::optional<std::string> id;    // volume UUID for other disks, "system" for the startup disk
  std::optional<Scheme> scheme;     // which source decided the state
  std::optional<std::string> raw;   // the evidence the state was decided from

  // Nothing known: state unknown, disk other, every optional member absent.
  static DiskProtectionReading unreadable() { return {}; }

  bool operator==(const DiskProtectionReading&) const = default;
};
std::string_view rawValue(DiskProtectionReading::Disk disk);
std::string_view rawValue(DiskProtectionReading::Scheme scheme);

// The mount a path lies on.
struct DiskMount {
  std::string point;       // the mount point directory
  std::string fileSystem;  // the file-system type name ("ext4", "cifs", "fuse.sshfs", ...)
  // The block device holding the file system ("/dev/dm-0"); empty when it has none
  // (tmpfs, overlay, network shares).
  std::string device;
  bool operator==(const DiskMount&) const = default;
};

// The encryption of one block device, parsed from `lsblk --json --inverse` output: the
// device first, the devices it is built on as its "children".
struct VolumeEncryption {
  DiskProtectionState state = DiskProtectionState::unknown;
  std::optional<std::string> name;  // the file system's label
  std::optional<std::string> uuid;  // the file system's UUID

  // Never fails: anything but a well-formed answer about one device is `unknown` with no
  // name and no UUID. A "crypt" layer anywhere in the device's stack is `on`, none is `off`.
  static VolumeEncryption parse(std::string_view bytes);

  bool operator==(const VolumeEncryption&) const = default;
};

// The system as the reader sees it. Implementations must be usable from the calling thread
// only; `run` may block for its time-out.
class DiskProtectionEnvironment {
 public:
  virtual ~DiskProtectionEnvironment() = default;
  // The absolute path with every symbolic link, "." and ".." resolved; absent when the path
  // cannot be resolved (for example because it does not exist).
  virtual std::optional<std::string> realPath(const std::string& path) = 0;
  // The mount holding an absolute, resolved path; absent when it cannot be found.
  virtual std::optional<DiskMount> mount(const std::string& path) = 0;
  // Runs a program (no shell: every argument is passed as is) and returns its standard
  // output, or absent when it could not start, failed, was killed or did not finish in time.
  virtual std::optional<std::string> run(const std::string& executable,
                                         const std::vector<std::string>& arguments) = 0;
};

class DiskProtectionReader {
 public:
  static constexpr std::string_view kBlockDeviceTool = "/usr/bin/lsblk";
  // The root file system is the startup disk.
  static constexpr std::string_view kStartupMountPoint = "/";
  static const std::vector<std::string_view>& networkFileSystems();
  // The tool's arguments for one block device: the device's stack as JSON.
  static std::vector<std::string> blockDeviceArguments(const std::string& device);

  explicit DiskProtectionReader(DiskProtectionEnvironment& environment)
      : environment_(environment) {}

  // Never fails; whatever cannot be learned leaves the state unknown. Runs at most one tool.
  DiskProtectionReading read(const std::string& path);

 private:
  DiskProtectionReading startupDiskReading(const DiskMount& mount);
  DiskProtectionReading otherDiskReading(const DiskMount& mount);
  std::optional<VolumeEncryption> encryptionOf(const DiskMount& mount);

  DiskProtectionEnvironment& environment_;
};

}  // namespace pellora::disk
