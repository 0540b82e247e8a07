/*
 * Tests how a path is mapped to its disk and how that disk's encryption is read, using a fake
 * environment that answers path resolution, mount lookup and the block-device tool from canned
 * values. The reader resolves the path first, then looks up the mount holding the resolved path,
 * and only for a mount with a block device and a local file system runs lsblk and parses its
 * answer with VolumeEncryption. The startup disk keeps id system and the dm-crypt scheme in every
 * case, even when its state is unknown, while any other disk whose answer can't be read becomes
 * wholly unreadable. Mountinfo parsing, mount selection and the real environment are tested on
 * their own.
 */
#include "recorder/capture/disk_protection.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <map>

#include "recorder/capture/mounts/disk_protection_environment.h"

namespace pellora::disk {
namespace {

using State = DiskProtectionState;
using Disk = DiskProtectionReading::Disk;
using Scheme = DiskProtectionReading::Scheme;

// Canned answers; records every tool run.
class FakeDiskEnvironment : public DiskProtectionEnvironment {
 public:
  // Resolved forms keyed by the path as passed in; a path with no entry fails to resolve.
  std::map<std::string, std::string> realPaths;
  // Found only under the exact key, which the tests set to the resolved path.
  std::map<std::string, DiskMount> mounts;
  std::optional<std::string> toolAnswer;  // absent: the tool failed or timed out
  struct Run {
    std::string executable;
    std::vector<std::string> arguments;
  };
  // Every tool call in order, so a test can check how often the tool ran and with which arguments.
  std::vector<Run> runs;

  std::optional<std::string> realPath(const std::string& path) override {
    const auto found = realPaths.find(path);
    if (found == realPaths.end()) return std::nullopt;
    return found->second;
  }
  std::optional<DiskMount> mount(const std::string& path) override {
    const auto found = mounts.find(path);
    if (found == mounts.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> run(const std::string& executable,
                                 const std::vector<std::string>& arguments) override {
    runs.push_back({executable, arguments});
    return toolAnswer;
  }
};

// A four-layer stack with the crypt layer second from the top; the expected reading takes its
// label and uuid from the outermost device.
constexpr const char* kEncryptedRoot = R"({"blockdevices":[
  {"name":"vg-root","type":"lvm","label":"root","uuid":"11-22","children":[
    {"name":"luks-1","type":"crypt","label":null,"uuid":null,"children":[
      {"name":"nvme0n1p3","type":"part","label":null,"uuid":"aa","children":[
        {"name":"nvme0n1","type":"disk","label":null,"uuid":null}]}]}]}]})";
constexpr const char* kPlainPartition = R"({"blockdevices":[
  {"name":"sdb1","type":"part","label":"Backup","uuid":"B00C-1E55","children":[
    {"name":"sdb","type":"disk","label":null,"uuid":null}]}]})";
// Here the device itself is the crypt layer.
constexpr const char* kEncryptedStick = R"({"blockdevices":[
  {"name":"luks-usb","type":"crypt","label":"Stick","uuid":"5a7e-0001","children":[
    {"name":"sdc1","type":"part","label":null,"uuid":"c0ffee"}]}]})";

TEST(DiskProtectionReaderTest, ReadsEachKindOfDisk) {
  const DiskMount root{"/", "ext4", "/dev/mapper/vg-root"};
  const DiskMount media{"/media/stick", "ext4", "/dev/mapper/luks-usb"};
  struct Case {
    const char* name;
    std::optional<DiskMount> mount;
    std::optional<std::string> toolAnswer;
    DiskProtectionReading expected;
    bool toolRuns;
  };
  // Expected readings list state, disk kind, name, id, scheme and raw text in that order; network
  // mounts are recognised from the file system type alone, before any tool run.
  const Case cases[] = {
      {"mount not found", std::nullopt, kEncryptedRoot, DiskProtectionReading::unreadable(), false},
      {"smb share",
       DiskMount{"/mnt/share", "cifs", ""},
       kEncryptedRoot,
       {State::unknown, Disk::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false},
      {"sshfs",
       DiskMount{"/mnt/remote", "fuse.sshfs", ""},
       kEncryptedRoot,
       {State::unknown, Disk::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false},
      {"startup disk on",
       root,
       kEncryptedRoot,
       {State::on, Disk::system, std::nullopt, "system", Scheme::dmCrypt, "dm-crypt=true"},
       true},
      {"startup disk off",
       root,
       kPlainPartition,
       {State::off, Disk::system, std::nullopt, "system", Scheme::dmCrypt, "dm-crypt=false"},
       true},
      {"startup disk, tool failed or timed out",
       root,
       std::nullopt,
       {State::unknown, Disk::system, std::nullopt, "system", Scheme::dmCrypt, std::nullopt},
       true},
      {"startup disk, unparsable answer",
       root,
       "lsblk: oops",
       {State::unknown, Disk::system, std::nullopt, "system", Scheme::dmCrypt, std::nullopt},
       true},
      {"startup disk without a block device",
       DiskMount{"/", "overlay", ""},
       kEncryptedRoot,
       {State::unknown, Disk::system, std::nullopt, "system", Scheme::dmCrypt, std::nullopt},
       false},
      {"other disk on",
       media,
       kEncryptedStick,
       {State::on, Disk::other, "Stick", "5a7e-0001", Scheme::dmCrypt, "dm-crypt=true"},
       true},
      {"other disk off",
       DiskMount{"/media/backup", "vfat", "/dev/sdb1"},
       kPlainPartition,
       {State::off, Disk::other, "Backup", "B00C-1E55", Scheme::dmCrypt, "dm-crypt=false"},
       true},
      {"other disk, tool failed", media, std::nullopt, DiskProtectionReading::unreadable(), true},
      {"other disk, error answer", media, R"({"error":"not a block device"})",
       DiskProtectionReading::unreadable(), true},
      {"other disk without a block device", DiskMount{"/dev/shm", "tmpfs", ""}, kPlainPartition,
       DiskProtectionReading::unreadable(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiskEnvironment environment;
    // The reader gets the unresolved path while the mount sits only under the resolved one, so
    // skipping resolution would make every case read as mount not found.
    environment.realPaths["~/Notes/../Notes"] = "/home/ana/Notes";
    if (c.mount) environment.mounts["/home/ana/Notes"] = *c.mount;
    environment.toolAnswer = c.toolAnswer;

    EXPECT_EQ(DiskProtectionReader(environment).read("~/Notes/../Notes"), c.expected);

    // ASSERT ends the case here, so runs[0] below is only read when the tool did run.
    ASSERT_EQ(environment.runs.size(), c.toolRuns ? 1u : 0u);
    if (c.toolRuns) {
      EXPECT_EQ(environment.runs[0].executable, "/usr/bin/lsblk");
      EXPECT_EQ(environment.runs[0].arguments,
                DiskProtectionReader::blockDeviceArguments(c.mount->device));
      EXPECT_EQ(environment.runs[0].arguments.back(), c.mount->device);
    }
  }
}

TEST(DiskProtectionReaderTest, MissingPathIsUnreadableWithoutAskingFurther) {
  FakeDiskEnvironment environment;
  // A mount exists under the raw path, but since the path does not resolve the reader must stop at
  // unreadable without using it or running the tool.
  environment.mounts["/nowhere"] = {"/", "ext4", "/dev/sda1"};
  environment.toolAnswer = kEncryptedRoot;

  EXPECT_EQ(DiskProtectionReader(environment).read("/nowhere"),
            DiskProtectionReading::unreadable());
  EXPECT_TRUE(environment.runs.empty());
}

TEST(DiskProtectionReaderTest, DeviceNameStaysOneArgumentAfterTheOptions) {
  const std::vector<std::string> arguments =
      DiskProtectionReader::blockDeviceArguments("/dev/disk/by-label/-x; rm -rf ~");
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_EQ(arguments[arguments.size() - 2], "--");
  EXPECT_EQ(arguments.back(), "/dev/disk/by-label/-x; rm -rf ~");
}

TEST(VolumeEncryptionTest, ParsesTheBlockDeviceStack) {
  struct Case {
    const char* name;
    std::string answer;
    VolumeEncryption expected;
  };
  // A default-constructed reading is the expected result of every malformed answer.
  const VolumeEncryption unknown{};
  // State is on if any layer has type crypt and off otherwise; a missing or non-text label or uuid
  // only becomes empty, while a missing or non-text type, non-list children or a bad layer
  // anywhere makes the whole answer unknown.
  const Case cases[] = {
      {"crypt three layers down", kEncryptedRoot, {State::on, "root", "11-22"}},
      {"the device itself is crypt", kEncryptedStick, {State::on, "Stick", "5a7e-0001"}},
      {"no crypt layer", kPlainPartition, {State::off, "Backup", "B00C-1E55"}},
      {"no label or uuid",
       R"({"blockdevices":[{"name":"vda","type":"disk"}]})",
       {State::off, std::nullopt, std::nullopt}},
      {"label not text",
       R"({"blockdevices":[{"type":"disk","label":7,"uuid":null}]})",
       {State::off, std::nullopt, std::nullopt}},
      {"not JSON", "lsblk: /dev/sdz: not a block device", unknown},
      {"empty", "", unknown},
      {"top level not an object", R"([{"type":"crypt"}])", unknown},
      {"empty object", "{}", unknown},
      {"error instead of devices", R"({"error":"no such device"})", unknown},
      {"devices not a list", R"({"blockdevices":{"type":"crypt"}})", unknown},
      {"no devices", R"({"blockdevices":[]})", unknown},
      {"type missing", R"({"blockdevices":[{"name":"sda1"}]})", unknown},
      {"type not text", R"({"blockdevices":[{"name":"sda1","type":true}]})", unknown},
      {"children not a list", R"({"blockdevices":[{"type":"part","children":"sda"}]})", unknown},
      {"malformed layer below", R"({"blockdevices":[{"type":"part","children":[{"n":1}]}]})",
       unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VolumeEncryption::parse(c.answer), c.expected);
  }
}

TEST(MountInfoTest, ParsesLinesWithOptionalFieldsAndEscapes) {
  // Fields are id, parent, major:minor, root, mount point, options, any number of optional fields,
  // a lone dash, then file system type and source. The garbage line and the one ending at the dash
  // are dropped, and \040 decodes to a space.
  const std::string text =
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 28 0:42 / /media/My\\040Disk rw master:3 shared:9 - vfat /dev/sdb1 rw\n"
      "41 28 0:43 / /mnt/remote rw - fuse.sshfs ana@host:/home rw\n"
      "garbage line\n"
      "42 28 0:44 / /mnt/odd rw shared:2 -\n";
  const std::vector<MountInfoEntry> entries = parseMountInfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (MountInfoEntry{254, 0, "/", "ext4", "/dev/vda"}));
  EXPECT_EQ(entries[1], (MountInfoEntry{0, 42, "/media/My Disk", "vfat", "/dev/sdb1"}));
  EXPECT_EQ(entries[2], (MountInfoEntry{0, 43, "/mnt/remote", "fuse.sshfs", "ana@host:/home"}));
}

TEST(MountInfoTest, FindsTheMountHoldingAPath) {
  // The last /home entry is mounted over the earlier one.
  const std::vector<MountInfoEntry> mounts = {
      {8, 1, "/", "ext4", "/dev/sda1"},
      {8, 17, "/home", "ext4", "/dev/sdb1"},
      {0, 50, "/home/ana/share", "cifs", "//nas/share"},
      {8, 33, "/home", "xfs", "/dev/sdc1"},  // mounted over the first /home
  };
  struct Case {
    const char* path;
    std::optional<dev_t> device;
    std::optional<std::string> source;
  };
  // A path belongs to the longest mount point that is a whole-component prefix, so /homestead
  // falls to / and /home/ana/shared misses /home/ana/share; of two equal mount points the later
  // wins. A given device picks its matching entry, 8:17 reaching the covered /home, while 9:9
  // matches nothing and gets the answer of no device. A relative path finds nothing.
  const Case cases[] = {
      {"/", std::nullopt, "/dev/sda1"},
      {"/etc/hosts", std::nullopt, "/dev/sda1"},
      {"/home", std::nullopt, "/dev/sdc1"},
      {"/home/ana", std::nullopt, "/dev/sdc1"},
      {"/homestead", std::nullopt, "/dev/sda1"},
      {"/home/ana/share/notes", std::nullopt, "//nas/share"},
      {"/home/ana/shared", std::nullopt, "/dev/sdc1"},
      {"/home/ana", makedev(8, 17), "/dev/sdb1"},
      {"/home/ana", makedev(9, 9), "/dev/sdc1"},
      {"relative/path", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<MountInfoEntry> found = mountContaining(mounts, c.path, c.device);
    ASSERT_EQ(found.has_value(), c.source.has_value());
    if (found) {
      EXPECT_EQ(found->source, *c.source);
    }
  }
}

TEST(SystemDiskEnvironmentTest, ResolvesPathsAndFindsTheRootMount) {
  // Runs against this machine, so it checks only what holds for any root file system.
  SystemDiskEnvironment environment(std::chrono::seconds(5));
  EXPECT_EQ(environment.realPath("/"), "/");
  EXPECT_EQ(environment.realPath("/does/not/exist"), std::nullopt);
  const std::optional<DiskMount> root = environment.mount("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->point, "/");
  EXPECT_FALSE(root->fileSystem.empty());
}

}  // namespace
}  // namespace pellora::disk
