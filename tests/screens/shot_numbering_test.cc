/*
 * Tests ShotNumbering, which hands out the next free four-digit `.jpg` path in a screens folder.
 * The constructor scans the folder for the highest number among names of the form `NNNN.jpg` or
 * `NNNN.jpg.tmp`. Each `next()` then creates the folder if needed, giving new folders owner-only
 * mode. It skips any name already taken and answers nothing once no number up to 9999 is left.
 * Problems surface as FileFailure: a file where the folder should be fails the constructor, and a
 * folder that cannot be made fails `next()`.
 */
#include "recorder/screens/shot_numbering.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "recorder/screens/file_failure.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root; `screens_` under it exists only once `touch` or `next()`
// makes it.
class ShotNumberingTest : public ::testing::Test {
 protected:
  // Creates the folder first, then writes a one-byte file, so the name counts as taken.
  void touch(const std::string& name) {
    fs::create_directories(screens_);
    std::ofstream(screens_ / name) << "x";
  }

  pellora::testing::TempDir temp_{"pellora-shots"};
  const fs::path root_ = temp_.path();
  fs::path screens_ = root_ / "screens";
};

// A number is read only from exactly four ASCII digits followed by lowercase `.jpg`, optionally
// followed by one `.tmp`: "00042.jpg" has five digits and "0042.JPG" differs in case, so neither
// yields a number.
TEST(ShotNumberingNames, CarryANumberOnlyAsFourDigitsBeforeJpg) {
  const struct {
    const char* name;
    std::optional<int32_t> number;
  } cases[] = {
      {"0042.jpg", 42},       {"0042.jpg.tmp", 42}, {"0000.jpg", 0},  {"9999.jpg", 9999},
      {"42.jpg", {}},         {"00042.jpg", {}},    {"abcd.jpg", {}}, {"0042.jpeg", {}},
      {"0042.JPG", {}},       {"+042.jpg", {}},     {"00 4.jpg", {}}, {"notes.txt", {}},
      {"0042.jpg.tmp.x", {}}, {".jpg", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShotNumbering::numberOf(c.name), c.number);
  }
}

// "0012.jpg.tmp" counts as 12 and "0500.jpeg" is ignored, so the highest number is 12 rather than
// 500; `next()` returns 13, and `last()` follows it.
TEST_F(ShotNumberingTest, StartsAboveTheHighestNumberInTheFolder) {
  touch("0007.jpg");
  touch("0012.jpg.tmp");
  touch("notes.txt");
  touch("0500.jpeg");
  ShotNumbering numbering(screens_);
  EXPECT_EQ(numbering.last(), 12);
  EXPECT_EQ(numbering.next(), screens_ / "0013.jpg");
  EXPECT_EQ(numbering.last(), 13);
}

// Numbers handed out are spent whether or not a file is written; taken names of any kind,
// including `.tmp` files and dangling links, are stepped over.
TEST_F(ShotNumberingTest, SkipsNamesTakenByOthersAndNeverReusesNumbers) {
  ShotNumbering numbering(screens_);  // nothing there yet
  EXPECT_EQ(numbering.last(), 0);
  EXPECT_FALSE(fs::exists(screens_));
  EXPECT_EQ(numbering.next(), screens_ / "0001.jpg");
  EXPECT_TRUE(fs::is_directory(screens_));  // made by next()
  touch("0002.jpg");
  touch("0003.jpg.tmp");
  // The link points nowhere, yet its name still blocks 0004, so the existence check must not
  // follow links.
  fs::create_symlink(root_ / "nowhere", screens_ / "0004.jpg");  // dangling, still taken
  EXPECT_EQ(numbering.next(), screens_ / "0005.jpg");
  // 0001 was never written: it stays used all the same.
  EXPECT_EQ(numbering.next(), screens_ / "0006.jpg");
}

TEST_F(ShotNumberingTest, MakesMissingParentFolders) {
  screens_ = root_ / "a" / "b" / "screens";
  ShotNumbering numbering(screens_);
  EXPECT_EQ(numbering.next(), screens_ / "0001.jpg");
  EXPECT_TRUE(fs::is_directory(screens_));
}

// With `last()` at 9999, `next()` answers nullopt before looking at the disk. A file standing in
// for the folder would otherwise raise FileFailure, as the later tests show.
TEST_F(ShotNumberingTest, AnswersNothingOnceTheLastNameIsTaken) {
  touch("9999.jpg");
  ShotNumbering numbering(screens_);
  EXPECT_EQ(numbering.last(), 9999);
  // Without touching the disk: a file where the folder was does not make it fail.
  fs::remove_all(screens_);
  std::ofstream(screens_) << "x";
  EXPECT_EQ(numbering.next(), std::nullopt);
  EXPECT_EQ(numbering.next(), std::nullopt);
}

// The constructor sees only 9997, because the `.tmp` file is removed first. After 9998 and
// 9999.jpg.tmp appear, `next()` steps over both, runs out of numbers and leaves `last()` at 9999.
TEST_F(ShotNumberingTest, AnswersNothingWhenEveryHigherNameIsTaken) {
  touch("9997.jpg");
  touch("9999.jpg.tmp");
  fs::remove(screens_ / "9999.jpg.tmp");
  ShotNumbering numbering(screens_);
  touch("9998.jpg");
  touch("9999.jpg.tmp");
  EXPECT_EQ(numbering.next(), std::nullopt);
  EXPECT_EQ(numbering.last(), 9999);
}

// The constructor rejects a plain file in place of the folder, reporting its kind, its path and
// its message.
TEST_F(ShotNumberingTest, AFileInsteadOfTheFolderFailsAtStart) {
  std::ofstream(screens_) << "x";
  try {
    ShotNumbering numbering(screens_);
    FAIL() << "opened a file as the screens folder";
  } catch (const FileFailure& failure) {
    EXPECT_EQ(failure.kind(), FileFailure::Kind::writeFileExists);
    EXPECT_EQ(failure.path(), screens_);
    EXPECT_STREQ(failure.what(), "a file with the same name already exists");
  }
}

// Construction succeeds even though no folder can exist under a file; the failure comes from
// `next()`, and `last()` stays 0 because no number was spent.
TEST_F(ShotNumberingTest, AFolderThatCannotBeMadeFailsNext) {
  std::ofstream(root_ / "file") << "x";
  ShotNumbering numbering(root_ / "file" / "screens");  // nothing can exist there
  try {
    numbering.next();
    FAIL() << "made a folder inside a file";
  } catch (const FileFailure& failure) {
    EXPECT_EQ(failure.kind(), FileFailure::Kind::createFolder);
  }
  EXPECT_EQ(numbering.last(), 0);
}

// With umask 022 a plain create would give 0755, so the expected 0700 shows that made folders get
// an explicit owner-only mode. A folder that already existed keeps 0755, and the root is left
// unchanged.
TEST_F(ShotNumberingTest, FoldersItMakesAreTheOwnersAloneAndOnesThereKeepTheirMode) {
  const pellora::testing::ScopedUmask umask(022);
  fs::permissions(root_, fs::perms(0755));
  const struct {
    const char* name;
    fs::path screens;
    fs::path existing;  // made by the person beforehand, 0755; empty: none
  } cases[] = {
      {"a folder and its parents", root_ / "new" / "deeper" / "screens", {}},
      {"a folder inside one that exists", root_ / "theirs" / "screens", root_ / "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.existing.empty()) {
      fs::create_directories(c.existing);
      fs::permissions(c.existing, fs::perms(0755));
    }
    ShotNumbering numbering(c.screens);
    ASSERT_EQ(numbering.next(), c.screens / "0001.jpg");
    // Walks from the screens folder up to, but not including, the root, checking the mode of each
    // level.
    for (fs::path folder = c.screens; folder != root_; folder = folder.parent_path()) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(pellora::testing::modeOf(folder), folder == c.existing ? 0755 : 0700);
    }
    EXPECT_EQ(pellora::testing::modeOf(root_), 0755);
  }
}

}  // namespace
}  // namespace pellora
