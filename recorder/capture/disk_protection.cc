/*
 * Decides whether the disk under a path is encrypted. `read` resolves the path and finds its
 * mount, then picks one of three cases: a network file system is reported as a network disk with
 * unknown state and no tool is run; the root mount is the startup disk; any other mount is another
 * disk. For the last two, `lsblk` is asked once about the mount's block device, and
 * `VolumeEncryption::parse` turns its JSON into on, off or unknown. The startup disk always
 * carries id "system" and the dm-crypt scheme, while another disk carries its label and UUID and
 * gains a scheme only once its state is decided.
 */
#include "recorder/capture/disk_protection.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pellora::disk {

namespace {

using Json = nlohmann::json;

// True when `device` or any device it is built on is a dm-crypt mapping. Returns absent when
// the tree is malformed, so a garbled answer never reads as "off".
std::optional<bool> hasCryptLayer(const Json& device, int depth) {
  // The depth cap ends recursion on a stack nested more than 64 levels deep and treats it as
  // malformed instead of recursing without bound.
  if (!device.is_object() || depth > 64) return std::nullopt;
  const auto type = device.find("type");
  if (type == device.end() || !type->is_string()) return std::nullopt;
  // This node counts on its own when its type is exactly "crypt"; for example, a "part" node whose
  // child is "crypt" becomes true through the loop below.
  bool found = type->get_ref<const std::string&>() == "crypt";
  const auto children = device.find("children");
  if (children != device.end()) {
    // A malformed child voids the whole answer even after a crypt layer was seen, and the loop
    // keeps going past the first "crypt" so that every child is checked.
    if (!children->is_array()) return std::nullopt;
    for (const Json& child : *children) {
      const std::optional<bool> below = hasCryptLayer(child, depth + 1);
      if (!below) return std::nullopt;
      found = found || *below;
    }
  }
  return found;
}

// `lsblk` writes null for a missing label or UUID. A missing or non-string member gives absent
// rather than throwing from `get`.
std::optional<std::string> textMember(const Json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string_view rawValue(DiskProtectionState state) {
  switch (state) {
    case DiskProtectionState::on:
      return "on";
    case DiskProtectionState::off:
      return "off";
    case DiskProtectionState::pending:
      return "pending";
    case DiskProtectionState::unknown:
      return "unknown";
  }
  // Reached only for a value outside the named enumerators, such as an integer cast to the enum.
  return "unknown";
}

std::string_view rawValue(DiskProtectionReading::Disk disk) {
  switch (disk) {
    case DiskProtectionReading::Disk::system:
      return "system";
    case DiskProtectionReading::Disk::other:
      return "other";
    case DiskProtectionReading::Disk::network:
      return "network";
  }
  return "other";
}

std::string_view rawValue(DiskProtectionReading::Scheme scheme) {
  switch (scheme) {
    case DiskProtectionReading::Scheme::dmCrypt:
      return "dm-crypt";
  }
  return "dm-crypt";
}

VolumeEncryption VolumeEncryption::parse(std::string_view bytes) {
  // With exceptions off, bad JSON yields a discarded value. That value is not an object, so it
  // ends as the default unknown reading.
  const Json answer = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return {};
  const auto devices = answer.find("blockdevices");
  // Only the first entry is used, since the arguments name one device. An empty array gives
  // unknown rather than off.
  if (devices == answer.end() || !devices->is_array() || devices->empty()) return {};
  const Json& device = devices->front();
  const std::optional<bool> encrypted = hasCryptLayer(device, 0);
  if (!encrypted) return {};
  // The label and UUID come from the top device itself, not from the layers below it.
  return {*encrypted ? DiskProtectionState::on : DiskProtectionState::off,
          textMember(device, "label"), textMember(device, "uuid")};
}

const std::vector<std::string_view>& DiskProtectionReader::networkFileSystems() {
  static const std::vector<std::string_view> kNames = {"cifs", "smb3",       "smbfs", "nfs",
                                                       "nfs4", "fuse.sshfs", "davfs", "9p"};
  return kNames;
}

std::vector<std::string> DiskProtectionReader::blockDeviceArguments(const std::string& device) {
  // "--" keeps the device an operand whatever its name.
  return {"--json", "--inverse", "--output", "NAME,TYPE,LABEL,UUID", "--", device};
}

DiskProtectionReading DiskProtectionReader::read(const std::string& path) {
  const std::optional<std::string> resolved = environment_.realPath(path);
  if (!resolved) return DiskProtectionReading::unreadable();
  const std::optional<DiskMount> mount = environment_.mount(*resolved);
  if (!mount) return DiskProtectionReading::unreadable();
  const auto& network = networkFileSystems();
  // The file-system name must match one of the listed names exactly; "nfs4" matches, "NFS" would
  // not.
  if (std::find(network.begin(), network.end(), mount->fileSystem) != network.end()) {
    DiskProtectionReading reading;
    reading.disk = DiskProtectionReading::Disk::network;
    return reading;
  }
  // Only the exact string "/" marks the startup disk; every other mount point goes to
  // `otherDiskReading`.
  if (mount->point == kStartupMountPoint) return startupDiskReading(*mount);
  return otherDiskReading(*mount);
}

std::optional<VolumeEncryption> DiskProtectionReader::encryptionOf(const DiskMount& mount) {
  // A file system without a block device (tmpfs, overlay, fuse) has nothing to ask about.
  if (mount.device.empty()) return std::nullopt;
  const std::optional<std::string> output =
      environment_.run(std::string(kBlockDeviceTool), blockDeviceArguments(mount.device));
  // A tool that fails gives absent. Output that runs but is garbled still parses, to an unknown
  // state.
  if (!output) return std::nullopt;
  return VolumeEncryption::parse(*output);
}

namespace {

std::string evidence(DiskProtectionState state) {
  return state == DiskProtectionState::on ? "dm-crypt=true" : "dm-crypt=false";
}

}  // namespace

DiskProtectionReading DiskProtectionReader::startupDiskReading(const DiskMount& mount) {
  DiskProtectionReading reading{DiskProtectionState::unknown,
                                DiskProtectionReading::Disk::system,
                                std::nullopt,
                                "system",
                                DiskProtectionReading::Scheme::dmCrypt,
                                std::nullopt};
  const std::optional<VolumeEncryption> encryption = encryptionOf(mount);
  // An unknown parse leaves `raw` absent, but the scheme stays dm-crypt because it was set when
  // the reading was built.
  if (encryption && encryption->state != DiskProtectionState::unknown) {
    reading.state = encryption->state;
    reading.raw = evidence(encryption->state);
  }
  return reading;
}

DiskProtectionReading DiskProtectionReader::otherDiskReading(const DiskMount& mount) {
  const std::optional<VolumeEncryption> encryption = encryptionOf(mount);
  // With no block device or a failed tool, even the name and UUID are dropped. A parsed but
  // unknown answer still keeps them.
  if (!encryption) return DiskProtectionReading::unreadable();
  DiskProtectionReading reading;
  reading.state = encryption->state;
  reading.name = encryption->name;
  reading.id = encryption->uuid;
  if (encryption->state != DiskProtectionState::unknown) {
    reading.scheme = DiskProtectionReading::Scheme::dmCrypt;
    reading.raw = evidence(encryption->state);
  }
  return reading;
}

}  // namespace pellora::disk
