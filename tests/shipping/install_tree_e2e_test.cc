// The installed tree (cmake --install of this build), moved away from where it was installed,
// run as a host application would ship it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "recorder/cli/build_identity.h"
#include "tests/shipping/shipping_support.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

// Node's name for this machine's platform and architecture.
#if defined(__aarch64__)
constexpr const char* kVelmiroPrebuild =
    "lib/node_modules/velmiro/prebuilds/linux-arm64/velmiro.node";
#else
constexpr const char* kVelmiroPrebuild =
    "lib/node_modules/velmiro/prebuilds/linux-x64/velmiro.node";
#endif
using testing::runProcess;
using testing::runTool;

class InstalledTreeTest : public ::testing::Test {
 protected:
  // One installation per test program: installed into one prefix, then the whole tree moved to
  // another, so that nothing can still be found where it was installed.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<testing::TempDir>("pellora-install-test");
    const fs::path installed = temp_->path() / "installed";
    runTool({PELLORA_CMAKE_COMMAND, "--install", PELLORA_BINARY_DIR, "--prefix", installed});
    fs::rename(installed, tree());
    testing::makeTone(temp_->path() / "tone.mp3");
  }
  static void TearDownTestSuite() { temp_.reset(); }

  static fs::path tree() { return temp_->path() / "moved"; }
  static fs::path program() { return tree() / "bin/pellora-recorder"; }
  static fs::path at(const std::string& name) { return temp_->path() / name; }

  static inline std::unique_ptr<testing::TempDir> temp_;
};

// Every module the program loads, each by the commands of one family (or by convert).
constexpr const char* kModules[] = {"pellora-audio.so", "pellora-screens.so", "pellora-meeting.so",
                                    "pellora-ffmpeg.so"};

TEST_F(InstalledTreeTest, HoldsTheProgramTheModulesTheNodePackagesAndTheDocumentation) {
  ASSERT_FALSE(fs::exists(at("installed")));
  const char* files[] = {
      "bin/pellora-recorder",
      "lib/pellora/pellora-audio.so",
      "lib/pellora/pellora-screens.so",
      "lib/pellora/pellora-meeting.so",
      "lib/pellora/pellora-ffmpeg.so",
      "lib/node_modules/velmiro/package.json",
      "lib/node_modules/velmiro/index.js",
      "lib/node_modules/velmiro/index.d.ts",
      kVelmiroPrebuild,
      "lib/node_modules/pellora-recorder-client/package.json",
      "lib/node_modules/pellora-recorder-client/dist/index.js",
      "lib/node_modules/pellora-recorder-client/dist/index.d.ts",
      "share/doc/pellora-recorder/README.md",
      "share/doc/pellora-recorder/docs/protocol.md",
      "share/man/man1/pellora-recorder.1.gz",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(tree() / file));
  }
  EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Debian's own files belong to the package only.
  EXPECT_FALSE(fs::exists(tree() / "share/doc/pellora-recorder/copyright"));
  // The program finds its modules beside it in the build tree; an installed tree keeps them in
  // lib/pellora only, so that the lookup relative to bin/ is what the tests below exercise.
  for (const char* module : kModules) {
    SCOPED_TRACE(module);
    EXPECT_FALSE(fs::exists(tree() / "bin" / module));
  }
}

TEST_F(InstalledTreeTest, VersionAndDevicesRunFromTheMovedTree) {
  const ProcessResult version = runTool({program(), "version"});
  ASSERT_EQ(version.lines.size(), 1u);
  EXPECT_EQ(version.lines[0], testing::builtVersionLine());
  EXPECT_EQ(nlohmann::json::parse(version.lines[0]).value("os", ""), "linux");

  if (std::getenv("PELLORA_TEST_AUDIO") == nullptr)
    GTEST_SKIP() << "devices needs scripts/test-env";
  ASSERT_STREQ(std::getenv("PELLORA_TEST_AUDIO"), "ready");
  const ProcessResult devices = runTool({program(), "devices"});
  ASSERT_EQ(devices.lines.size(), 1u);
  const nlohmann::json line = nlohmann::json::parse(devices.lines[0]);
  EXPECT_EQ(line.value("type", ""), "devices");
  EXPECT_EQ(line.value("defaultInput", nlohmann::json()), "test-mic") << devices.lines[0];
}

TEST_F(InstalledTreeTest, TheManualPageNamesEveryCommandOfTheProgram) {
  testing::expectManualPage(tree() / "share/man/man1/pellora-recorder.1.gz", program());
}

TEST_F(InstalledTreeTest, ConvertFindsItsModuleHoweverTheProgramIsStarted) {
  const testing::TempDir elsewhere("pellora-elsewhere");
  fs::create_directories(elsewhere.path() / "links");
  fs::create_symlink(program(), elsewhere.path() / "links/pellora-recorder");
  const std::string env = "/usr/bin/env";
  const std::string cwd = elsewhere.path().string();
  // Built by appending: GCC 12 at -O3 misreads "literal" + std::string as an overlapping copy
  // (-Wrestrict).
  std::string path = "PATH=";
  path += program().parent_path().string();
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
  };
  const Case cases[] = {
      {"absolute path", {program()}},
      {"relative path from another folder",
       {env, "-C", cwd, fs::relative(program(), elsewhere.path())}},
      {"symbolic link in another folder",
       {env, "-C", cwd, (elsewhere.path() / "links/pellora-recorder").string()}},
      {"bare name found on PATH", {env, "-C", cwd, path, "pellora-recorder"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "tone-";
    name += std::to_string(++n);
    name += ".wav";
    testing::expectConverts(c.launcher, at("tone.mp3"), elsewhere.path() / name);
  }
}

TEST_F(InstalledTreeTest, ConvertNeverLoadsAModuleThroughTheWorkingDirectory) {
  // A copy of the tree without its module, started from a folder that offers the module both
  // beside the working directory and in its lib/pellora: the conversion must fail, naming the
  // place it looked for the module in the copy.
  const testing::TempDir scratch("pellora-no-module");
  const fs::path copy = scratch.path() / "copy";
  fs::copy(tree(), copy, fs::copy_options::recursive);
  fs::remove(copy / "lib/pellora/pellora-ffmpeg.so");
  const fs::path cwd = scratch.path() / "cwd";
  fs::create_directories(cwd / "lib/pellora");
  fs::create_directories(cwd / "bin");
  fs::copy_file(tree() / "lib/pellora/pellora-ffmpeg.so", cwd / "pellora-ffmpeg.so");
  fs::copy_file(tree() / "lib/pellora/pellora-ffmpeg.so", cwd / "lib/pellora/pellora-ffmpeg.so");

  const ProcessResult result =
      runProcess({"/usr/bin/env", "-C", cwd, (copy / "bin/pellora-recorder").string(), "convert",
                  at("tone.mp3"), scratch.path() / "tone.wav"});
  EXPECT_EQ(result.status, 6) << result.out << result.err;
  ASSERT_EQ(result.lines.size(), 1u) << result.out;
  const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
  EXPECT_EQ(line.value("code", ""), "file_io_failed");
  EXPECT_NE(line.value("message", "").find((copy / "lib/pellora/pellora-ffmpeg.so").string()),
            std::string::npos)
      << result.lines[0];
  EXPECT_FALSE(fs::exists(scratch.path() / "tone.wav"));
}

TEST_F(InstalledTreeTest, ACommandWhoseModuleIsMissingOrBrokenFailsNamingTheModule) {
  // A copy of the tree with each family's module missing or unloadable: version, which is the
  // program's own, still answers; every family's command fails cleanly, naming the module file.
  const testing::TempDir scratch("pellora-broken-modules");
  const fs::path copy = scratch.path() / "copy";
  fs::copy(tree(), copy, fs::copy_options::recursive);
  fs::remove(copy / "lib/pellora/pellora-audio.so");
  std::ofstream(copy / "lib/pellora/pellora-screens.so", std::ios::trunc)
      << std::string(4096, 'x');  // long enough for the loader to read a header and refuse it
  // A real shared object without the entry point.
  fs::copy_file(copy / "lib/pellora/pellora-ffmpeg.so", copy / "lib/pellora/pellora-meeting.so",
                fs::copy_options::overwrite_existing);
  const fs::path program = copy / "bin/pellora-recorder";

  const ProcessResult version = runTool({program, "version"});
  ASSERT_EQ(version.lines.size(), 1u);
  EXPECT_EQ(version.lines[0], testing::builtVersionLine());

  struct Case {
    const char* command;
    const char* module;
    const char* reason;
  };
  const Case cases[] = {
      {"power", "pellora-audio.so", "No such file"},
      {"displays", "pellora-screens.so", "invalid ELF header"},
      {"ax-trust", "pellora-meeting.so", "pellora_run_command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ProcessResult result = runProcess({program.string(), c.command});
    EXPECT_EQ(result.status, 5) << result.out << result.err;
    ASSERT_EQ(result.lines.size(), 1u) << result.out;
    const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
    EXPECT_EQ(line.value("code", ""), "capture_failed");
    const std::string message = line.value("message", "");
    EXPECT_NE(message.find((copy / "lib/pellora" / c.module).string()), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST_F(InstalledTreeTest, AModuleOfAnotherBuildIsRefusedNamingBothBuilds) {
  // The screens module of a copy carries another build's identity (the same bytes otherwise):
  // it loads and has its entry point, but the program must not hand it a command.
  const testing::TempDir scratch("pellora-other-build");
  const fs::path copy = scratch.path() / "copy";
  fs::copy(tree(), copy, fs::copy_options::recursive);
  const fs::path module = copy / "lib/pellora/pellora-screens.so";
  std::string bytes;
  {
    std::ifstream in(module, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string own = PELLORA_BUILD_IDENTITY;
  const std::string other(own.size(), own[0] == 'f' ? 'e' : 'f');
  size_t replaced = 0;
  for (size_t at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at)) {
    bytes.replace(at, own.size(), other);
    ++replaced;
  }
  ASSERT_GT(replaced, 0u) << "the module does not carry the build identity " << own;
  std::ofstream(module, std::ios::binary | std::ios::trunc) << bytes;

  const ProcessResult result = runProcess({(copy / "bin/pellora-recorder").string(), "displays"});
  EXPECT_EQ(result.status, 5) << result.out << result.err;
  ASSERT_EQ(result.lines.size(), 1u) << result.out;
  const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
  EXPECT_EQ(line.value("code", ""), "capture_failed");
  const std::string message = line.value("message", "");
  EXPECT_NE(message.find(module.string()), std::string::npos) << message;
  EXPECT_NE(message.find("another build"), std::string::npos) << message;
  EXPECT_NE(message.find(other), std::string::npos) << message;
  EXPECT_NE(message.find(own), std::string::npos) << message;
  // The program's own modules still serve it.
  EXPECT_EQ(runProcess({(copy / "bin/pellora-recorder").string(), "power"}).status, 0);
}

TEST(BuildIdentity, CoversTheSanitizersOfTheBuild) {
  // A sanitized program and a plain module (or the other way round) do not share one runtime:
  // the sanitizer setting is part of what the identity digests, so the program refuses such a
  // module as it refuses any other build's (above). Both builds would have to be made to try
  // the pair itself.
  const std::string settings = PELLORA_BUILD_SETTINGS;
  const std::string sanitize = PELLORA_SANITIZE;
  if (sanitize.empty()) {
    EXPECT_EQ(settings.find("-fsanitize"), std::string::npos) << settings;
  } else {
    EXPECT_NE(settings.find(std::string("-fsanitize=").append(sanitize)), std::string::npos)
        << settings;
  }
}

}  // namespace
}  // namespace pellora
