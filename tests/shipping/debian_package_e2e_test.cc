// The Debian package CPack makes from this build tree: its control fields, its contents, the
// program run from the unpacked package, and lintian's verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/shipping/shipping_support.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::runTool;

class DebianPackageTest : public ::testing::Test {
 protected:
  // One package per test program.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<testing::TempDir>("pellora-deb-test");
    runTool({PELLORA_CPACK_COMMAND, "-G", "DEB", "--config",
             std::string(PELLORA_BINARY_DIR) + "/CPackConfig.cmake", "-B", temp_->path()});
    for (const auto& entry : fs::directory_iterator(temp_->path())) {
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    }
  }
  static void TearDownTestSuite() { temp_.reset(); }

  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no .deb"; }

  static std::string field(const std::string& name) {
    const ProcessResult result = runTool({"/usr/bin/dpkg-deb", "--field", deb_, name});
    return result.lines.empty() ? std::string() : result.lines[0];
  }

  static inline std::unique_ptr<testing::TempDir> temp_;
  static inline fs::path deb_;
};

TEST_F(DebianPackageTest, ControlFieldsNameTheProgramItsVersionAndItsLibraries) {
  EXPECT_EQ(field("Package"), "pellora-recorder");
  EXPECT_EQ(field("Architecture"), runTool({"/usr/bin/dpkg", "--print-architecture"}).lines.at(0));
  // The program's own version, with a pre-release sorting before its release.
  const std::string programVersion =
      nlohmann::json::parse(testing::builtVersionLine()).value("version", "");
  EXPECT_EQ(field("Version"), std::regex_replace(programVersion, std::regex("-"), "~"));
  EXPECT_FALSE(field("Description").empty());

  // Depends comes from dpkg-shlibdeps over the program and its modules.
  const std::string depends = field("Depends");
  for (const char* package : {"libc6", "libglib2.0-0", "libpipewire-0.3-0", "libsndfile1",
                              "libavcodec", "libavformat", "libswresample"}) {
    SCOPED_TRACE(package);
    EXPECT_NE(depends.find(package), std::string::npos) << depends;
  }
}

TEST_F(DebianPackageTest, UnpackedProgramConvertsWithTheModuleFromThePackage) {
  const testing::TempDir root("pellora-deb-root");
  runTool({"/usr/bin/dpkg-deb", "-x", deb_, root.path()});
  const char* files[] = {
      "usr/bin/pellora-recorder",
      "usr/lib/pellora/pellora-audio.so",
      "usr/lib/pellora/pellora-screens.so",
      "usr/lib/pellora/pellora-meeting.so",
      "usr/lib/pellora/pellora-ffmpeg.so",
      "usr/share/doc/pellora-recorder/README.md",
      "usr/share/doc/pellora-recorder/docs/protocol.md",
      "usr/share/doc/pellora-recorder/copyright",
      "usr/share/doc/pellora-recorder/changelog.gz",
      "usr/share/man/man1/pellora-recorder.1.gz",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(root.path() / file));
  }
  // velmiro ships as its npm package, not in the system's node folders.
  EXPECT_FALSE(fs::exists(root.path() / "usr/lib/node_modules"));

  const fs::path program = root.path() / "usr/bin/pellora-recorder";
  const ProcessResult version = runTool({program, "version"});
  ASSERT_EQ(version.lines.size(), 1u);
  EXPECT_EQ(version.lines[0], testing::builtVersionLine());
  testing::makeTone(root.path() / "tone.mp3");
  testing::expectConverts({program}, root.path() / "tone.mp3", root.path() / "tone.wav");
}

TEST_F(DebianPackageTest, TheManualPageNamesEveryCommandOfTheProgram) {
  const testing::TempDir root("pellora-deb-manual");
  runTool({"/usr/bin/dpkg-deb", "-x", deb_, root.path()});
  testing::expectManualPage(root.path() / "usr/share/man/man1/pellora-recorder.1.gz",
                            root.path() / "usr/bin/pellora-recorder");
}

TEST_F(DebianPackageTest, LintianReportsNoErrorsAndNothingOfTheManualPage) {
  // Every error counts, and so does any word of any level on the manual page (groff's
  // warnings, its name line, its place) or on its absence; the rest goes to the test's output
  // for the record.
  const testing::ProcessResult result =
      testing::runProcess({"/usr/bin/lintian", "--no-cfg", "--display-level", ">=pedantic", deb_},
                          {}, std::chrono::seconds(240));
  std::ostringstream errors;
  std::ostringstream manual;
  for (const std::string& line : result.lines) {
    if (line.starts_with("E: ")) errors << line << "\n";
    if (line.find("usr/share/man/") != std::string::npos ||
        line.find(" no-manual-page ") != std::string::npos) {
      manual << line << "\n";
    }
  }
  EXPECT_EQ(errors.str(), "") << result.err;
  EXPECT_EQ(manual.str(), "");
  std::cout << "lintian:\n" << result.out;
}

}  // namespace
}  // namespace pellora
