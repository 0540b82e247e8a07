// Process ancestry and sandbox ids, read from a fake procfs.
#include "recorder/capture/pipewire/process_tree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/audio_test_env.h"

namespace pellora::pipewire {
namespace {

class ProcessTreeTest : public ::testing::Test {
 protected:
  void process(int pid, const std::string& stat) {
    std::filesystem::create_directories(root() / std::to_string(pid) / "root");
    std::ofstream(root() / std::to_string(pid) / "stat") << stat << "\n";
  }
  std::filesystem::path root() const { return scratch.path() / "proc"; }

  testing::TempDir scratch;
};

TEST_F(ProcessTreeTest, WalksUpToTheExcludedAncestor) {
  process(1, "1 (init) S 0 1 1");
  process(100, "100 (meeting app) S 1 100 100");
  // A name with spaces and parentheses must not shift the fields.
  process(200, "200 (web (renderer) 2) S 100 100 100");
  process(300, "300 (pw-play) R 200 100 100");
  process(400, "400 (other) S 1 400 400");
  const ProcessTree tree(root());
  EXPECT_EQ(tree.parent(200), 100);
  EXPECT_EQ(tree.parent(999), std::nullopt);
  const std::vector<std::int32_t> excluded{100};
  EXPECT_TRUE(tree.isWithin(300, excluded));
  EXPECT_TRUE(tree.isWithin(100, excluded));
  EXPECT_FALSE(tree.isWithin(400, excluded));
  EXPECT_FALSE(tree.isWithin(999, excluded));
}

TEST_F(ProcessTreeTest, AFileThatCannotBeReadIsNotKnownRatherThanAnError) {
  // A directory opens but fails every read (EISDIR), as a process's file does (ESRCH) when the
  // process ends between the open and the read.
  std::filesystem::create_directories(root() / "60" / "stat");
  const ProcessTree tree(root());
  EXPECT_EQ(tree.parent(60), std::nullopt);
  EXPECT_FALSE(tree.isWithin(60, std::vector<std::int32_t>{1}));
}

TEST_F(ProcessTreeTest, AParentLoopEnds) {
  process(10, "10 (a) S 11 1 1");
  process(11, "11 (b) S 10 1 1");
  const std::vector<std::int32_t> excluded{5};
  EXPECT_FALSE(ProcessTree(root()).isWithin(10, excluded));
}

TEST_F(ProcessTreeTest, ReadsTheFlatpakApplicationName) {
  process(50, "50 (app) S 1 1 1");
  std::ofstream(root() / "50" / "root" / ".flatpak-info")
      << "[Instance]\nname=wrong\n[Application]\nname=com.example.Meet\nruntime=x\n";
  process(51, "51 (plain) S 1 1 1");
  const ProcessTree tree(root());
  EXPECT_EQ(tree.flatpakAppID(50), "com.example.Meet");
  EXPECT_EQ(tree.flatpakAppID(51), std::nullopt);
}

}  // namespace
}  // namespace pellora::pipewire
